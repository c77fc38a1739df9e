/*
 * Answers what a person may do in a drive from its restriction flag, its list of people and their
 * team role, and prepares that list for granting and sorting. The list is optional: while it is
 * absent, a restricted drive gives nobody a role or the right to change people. needsNewKey builds
 * on role, so the same limits carry over to it.
 */
#include "Tarnu/DriveAccess/DriveAccess.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>
#include <mutex>

namespace tarnu {

const DriveAccessState DriveAccessState::open{};

std::optional<DriveRole> DriveAccessState::role(const std::optional<std::string>& userId,
                                                TeamWorkspace::Role teamRole) const {
    const bool teamViewer = teamRole == TeamWorkspace::Role::viewer;
    // An unrestricted drive takes the role from the team alone and does not look at the people
    // list.
    if (!isRestricted) return teamViewer ? DriveRole::viewer : DriveRole::editor;
    if (!people || !userId) return std::nullopt;
    // A team viewer stays a viewer even when listed as editor; someone not listed gets no role.
    for (const auto& person : *people)
        if (person.id == *userId) return teamViewer ? DriveRole::viewer : person.role;
    return std::nullopt;
}

bool DriveAccessState::canChangePeople(const std::optional<std::string>& me, TeamWorkspace::Role teamRole) const {
    // Team rank is needed first, but on a restricted drive an owner or admin must also be listed.
    if (teamRole != TeamWorkspace::Role::owner && teamRole != TeamWorkspace::Role::admin) return false;
    if (!isRestricted) return true;
    if (!people || !me) return false;
    for (const auto& person : *people)
        if (person.id == *me) return true;
    return false;
}

bool DriveAccessState::needsNewKey(const std::optional<std::string>& me, TeamWorkspace::Role teamRole) const {
    // Requiring editor also rules out team viewers and people missing from the list.
    return isRestricted && !restricting && rotationNeeded && role(me, teamRole) == DriveRole::editor;
}

std::optional<std::string> DriveAccessState::audienceSummary(const std::optional<std::string>& me) const {
    if (!isRestricted) return std::nullopt;
    if (!people) return "Only some people";
    if (people->size() == 1) return me && (*people)[0].id == *me ? "Only you" : "Only 1 person";
    return "Only " + std::to_string(people->size()) + " people";
}

std::vector<ActivityEntry> DriveAccessState::visibleActivity(const std::vector<ActivityEntry>& entries,
                                                             const std::set<UUID>& hiding) {
    std::vector<ActivityEntry> kept;
    for (const auto& entry : entries)
        if (!entry.event.driveId || !hiding.contains(*entry.event.driveId)) kept.push_back(entry);
    return kept;
}

namespace DrivePersonRules {

std::vector<DrivePerson> onlyMe(const std::optional<TeamMember>& member) {
    if (!member) return {};
    return {{member->id, member->email,
             member->role == TeamWorkspace::Role::viewer ? DriveRole::viewer : DriveRole::editor}};
}

bool hasEditor(const std::optional<std::vector<DrivePerson>>& people) {
    // An unknown list is not treated as lacking an editor; an empty one is.
    if (!people) return true;
    for (const auto& person : *people)
        if (person.role == DriveRole::editor) return true;
    return false;
}

std::map<std::string, DriveRole> grants(const std::vector<DrivePerson>& people, const std::optional<std::string>& me) {
    // An empty me equals no id, so then nobody is skipped. If an id is listed as editor and again
    // as viewer, it is granted editor.
    std::map<std::string, DriveRole> map;
    for (const auto& person : people)
        if (person.id != me) map.emplace(person.id, person.role);  // emplace keeps the first
    return map;
}

namespace {

// E-mails in the person's locale, case ignored. One collator for the
// process: comparing through it is safe from any thread.
const icu::Collator* emailCollator() {
    // Built once on first use; a null result is kept too, so callers must handle it.
    static const std::unique_ptr<icu::Collator> collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        // The C and POSIX locales map to en_US_POSIX, whose collation ranks
        // every capital before every small letter.
        icu::Locale locale = icu::Locale::getDefault();
        if (std::string_view(locale.getVariant()) == "POSIX") locale = icu::Locale::getRoot();
        std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(locale, status));
        if (U_FAILURE(status) || !made) {
            status = U_ZERO_ERROR;
            made.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
            if (U_FAILURE(status)) made.reset();
        }
        // Secondary strength ignores case but still tells accents apart: "Ana" equals "ana", not
        // "aná".
        if (made) made->setStrength(icu::Collator::SECONDARY);
        return made;
    }();
    return collator.get();
}

}  // namespace

// Puts me first, then editors, then goes by e-mail. Equal entries give false in both directions,
// as a sort comparator must.
bool listsBefore(const DrivePerson& first, const DrivePerson& second, const std::optional<std::string>& me) {
    if (me) {
        const bool firstIsMe = first.id == *me, secondIsMe = second.id == *me;
        if (firstIsMe != secondIsMe) return firstIsMe;
    }
    if (first.role != second.role) return first.role == DriveRole::editor;
    const auto* collator = emailCollator();
    // Without a collator the order is by bytes, so "Zoe" comes before "anna".
    if (!collator) return first.email < second.email;
    UErrorCode status = U_ZERO_ERROR;
    const auto order = collator->compare(icu::UnicodeString::fromUTF8(first.email),
                                         icu::UnicodeString::fromUTF8(second.email), status);
    return U_SUCCESS(status) && order == UCOL_LESS;
}

}  // namespace DrivePersonRules

}  // namespace tarnu
