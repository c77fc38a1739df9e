// The demo team service's sample: a team the demo user owns with people in
// every role, its invites, one approval and ordinary and private drives, a
// second team where the demo user is a plain member, and an invitation to a
// third. Every step that fails is passed over, so the sample always comes.

#include "TarnuCore/Demo/PreviewSample.h"
#include "TarnuCore/Demo/PreviewTeamService.h"
#include "TarnuCore/Workspace/Workspace.h"
#include "TarnuCrypto/Teams/IdentityKey.h"

namespace tarnu {

namespace {

using Role = TeamWorkspace::Role;
using std::chrono::seconds;

// PreviewSample holds string views, so the id, address and fingerprint are copied into strings the
// member owns.
TeamMember sampleMember(const PreviewSample::Person& who, Role role, Date joined) {
    return TeamMember{
        .id = std::string(who.id),
        .email = std::string(who.email),
        .role = role,
        .joinedAt = joined,
        .keyFingerprint = std::string(who.fingerprint),
    };
}

// Catches what derives from std::exception; anything else still reaches the caller of sample.
// Steps may be nested, and an inner failure then doesn't end the outer step.
template <typename Step>
void tryStep(Step&& step) {
    try {
        step();
    } catch (const std::exception&) {
        // The sample goes on without what this step would have shown.
    }
}

}  // namespace

std::unique_ptr<PreviewTeamService> PreviewTeamService::sample(const Me& me) { return sample(me, Options{}); }

std::unique_ptr<PreviewTeamService> PreviewTeamService::sample(const Me& me, Options options) {
    auto service = std::make_unique<PreviewTeamService>(me, std::move(options));
    const Date now = service->now();
    // Joined 40 days back (3'456'000 / 86'400). The others follow at 21, 6 and 2 days, so the
    // owner is the earliest member.
    const TeamMember demoUser{
        .id = me.id,
        .email = me.email,
        .role = Role::owner,
        .joinedAt = now - seconds(3'456'000),
        .keyFingerprint = std::string(myFingerprint),
    };

    const TeamWorkspace first =
        service->seed(std::string(PreviewSample::firstTeam), Role::owner, me.email,
                      {demoUser, sampleMember(PreviewSample::admin, Role::admin, now - seconds(1'814'400)),
                       sampleMember(PreviewSample::member, Role::member, now - seconds(518'400)),
                       sampleMember(PreviewSample::viewer, Role::viewer, now - seconds(172'800))});

    // Stays empty if the third invite fails, and the approval step is then left out.
    std::optional<SentInvite> waiting;
    tryStep([&] { service->invite(std::string(PreviewSample::linkInvite), Role::member, first, InviteKind::link); });
    tryStep([&] { service->invite(std::string(PreviewSample::viewerInvite), Role::viewer, first, InviteKind::email); });
    tryStep([&] {
        waiting = service->invite(std::string(PreviewSample::invitee.email), Role::member, first, InviteKind::email);
    });
    if (waiting)
        tryStep([&] {
            const IdentityKey joiner = IdentityKey::generate();
            service->markAccepted(waiting->invite, first, joiner.publicKey(), joiner.signingPublicKey(), true, false);
        });

    // Each create has a step of its own, so a failure with Brand doesn't cost Footage; if open
    // fails, both are left out.
    tryStep([&] {
        const Workspace workspace = service->open(first);
        tryStep([&] { workspace.create("Brand", service->now()); });
        tryStep([&] { workspace.create("Footage", service->now()); });
    });
    // The demo user isn't in the list, yet ends up as an editor, because restrict adds the caller.
    // The drive then has three people.
    tryStep([&] {
        service->createRestrictedDrive("Finance",
                                       {{std::string(PreviewSample::admin.id), DriveRole::editor},
                                        {std::string(PreviewSample::viewer.id), DriveRole::viewer}},
                                       first);
    });
    tryStep([&] {
        const DriveInfo board =
            service->createRestrictedDrive("Board",
                                           {{std::string(PreviewSample::admin.id), DriveRole::editor},
                                            {std::string(PreviewSample::member.id), DriveRole::viewer}},
                                           first);
        // Takes the demo user off again, leaving the admin and the member, so the team has a
        // private drive its owner isn't on. This must follow the create call, which needs the
        // caller in the group to finish.
        service->forget(board, first);
    });

    // Same id, address and fingerprint as in the first team; only the role and the joining date,
    // now 3 days back, differ. The id must stay me.id for the service to find its own user.
    TeamMember meAsMember = demoUser;
    meAsMember.role = Role::member;
    meAsMember.joinedAt = now - seconds(259'200);
    service->seed(std::string(PreviewSample::secondTeam), Role::member, std::string(PreviewSample::secondOwner.email),
                  {sampleMember(PreviewSample::secondOwner, Role::owner, now - seconds(7'776'000)), meAsMember});

    tryStep([&] {
        service->addIncoming(std::string(PreviewSample::invitingTeam), std::string(PreviewSample::inviter),
                             Role::member, false, now + seconds(518'400));
    });
    return service;
}

}  // namespace tarnu
