/*
 * Gives a TrustSheet value its two notions of sameness. Equality compares the kind and then the
 * one payload that kind carries, while id() turns the value into a short text key.
 * TrustSheetSlot::present compares ids, not values, when it decides whether to leave an open sheet
 * alone.
 */
#include "Tarnu/Trust/Screens/TrustSheet.h"

namespace tarnu {

bool TrustSheet::operator==(const TrustSheet& other) const {
    if (kind != other.kind) return false;
    if (kind == Kind::check) return mode == other.mode;
    if (kind == Kind::resolve) return option == other.option;
    return true;
}

std::string TrustSheet::id() const {
    using ModeKind = TeamTrust::CheckMode::Kind;
    switch (kind) {
        case Kind::check:
            // A check sheet's key names its mode too, so going from the team mode to the history
            // mode gives check.team and then check.history, and the slot builds a new sheet.
            switch (mode.kind) {
                case ModeKind::team:
                    return "check.team";
                case ModeKind::history:
                    return "check.history";
                case ModeKind::upgrade:
                    return "check.upgrade";
                case ModeKind::drive:
                    // The drive's UUID in its usual upper-case form, so two
                    // drives never share a sheet.
                    return "check.drive(" + mode.drive.uppercased() + ")";
            }
            break;
        case Kind::resolve:
            return "resolve." + std::to_string(option.keep.head.seq);
        case Kind::history:
            return "history";
        case Kind::upgrade:
            return "upgrade";
        case Kind::confirmUpgrade:
            return "confirm";
        case Kind::redoUpgrade:
            return "redo";
        case Kind::switchHistory:
            return "switch";
        case Kind::startOver:
            return "startOver";
        case Kind::trustService:
            return "trustService";
    }
    return {};
}

}  // namespace tarnu
