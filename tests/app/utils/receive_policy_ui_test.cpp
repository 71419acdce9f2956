/*
 * Pins down the user-visible texts for receive policies. The first group turns a
 * ReceivePolicyNotice into a presentation with title, outcome, next step and severity, and turns
 * affected and conflicting paths into explained rows. The second group covers the policy names,
 * descriptions and danger messages shown for choosing a policy. Expected texts are compared in
 * full in most places, so a change of wording has to be made here as well.
 */
#include "app/utils/receive_policy_ui.hpp"

#include <gtest/gtest.h>

namespace brevantix::receive_policy_ui_test {
namespace {

using Kind = ReceivePolicyNoticeKind;
using Stage = ReceivePolicyNoticeStage;

// Expected only where a naming conflict blocked the transfer: for the destination conflict status
// and for a block without any status.
constexpr const char* kKeepFilesStep =
    "To keep existing files, the receiver can choose rename collisions or a transfer folder in their save settings. "
    "The sender can then retry the transfer.";

// Builds a notice with the defaults most rows need: the offer stage and no rejection status. The
// fixed detail text lets a test check that it comes back unchanged as the presentation's Reason.
ReceivePolicyNotice Notice(Kind kind, Stage stage = Stage::Offer, std::optional<FileTransferStatus> status = {}) {
    ReceivePolicyNotice notice;
    notice.Kind = kind;
    notice.Stage = stage;
    notice.RejectionStatus = status;
    notice.Detail = "reason text";
    return notice;
}

TEST(ReceivePolicyNoticePresentationTest, TitleNextStepAndKindFollowTheNotice) {
    struct Case {
        const char* name;
        ReceivePolicyNotice notice;
        const char* title;
        std::string nextStep;
        ToastKind type;
    };
    const std::string skippedStep =
        "A conflicting file inside a selected top-level folder causes that entire folder to be skipped, including its "
        "other files.";
    // For a blocked notice the rejection status selects the title, and a missing status reads like
    // a destination conflict. A status without a title of its own, here RejectedUnwanted, becomes
    // "Transfer declined". Advice on the next step appears only for conflicts and skipped items;
    // the other rows expect an empty text. Blocked notices are errors, while skipped and overwrite
    // notices are warnings.
    const Case cases[] = {
        {"blocked without status", Notice(Kind::Blocked), "Transfer blocked by receiving save mode", kKeepFilesStep,
         ToastKind::Error},
        {"blocked 13", Notice(Kind::Blocked, Stage::Offer, FileTransferStatus::RejectedDestinationConflict),
         "Transfer blocked by receiving save mode", kKeepFilesStep, ToastKind::Error},
        {"blocked 14", Notice(Kind::Blocked, Stage::Offer, FileTransferStatus::RejectedWebhook),
         "Transfer blocked by webhook", "", ToastKind::Error},
        {"blocked 15", Notice(Kind::Blocked, Stage::Offer, FileTransferStatus::RejectedOverwriteDeclined),
         "Overwrite cancelled", "", ToastKind::Error},
        {"blocked 16", Notice(Kind::Blocked, Stage::Offer, FileTransferStatus::RejectedConfirmationUnavailable),
         "Overwrite confirmation unavailable", "", ToastKind::Error},
        {"blocked other", Notice(Kind::Blocked, Stage::Offer, FileTransferStatus::RejectedUnwanted),
         "Transfer declined", "", ToastKind::Error},
        {"skipped", Notice(Kind::Skipped), "Items skipped", skippedStep, ToastKind::Warning},
        {"overwrite", Notice(Kind::Overwrite), "Existing files will be replaced", "", ToastKind::Warning},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto presentation = ReceivePolicyNoticePresentation::From(c.notice);
        EXPECT_EQ(presentation.Title, c.title);
        // The title is also available on its own, and both ways must agree.
        EXPECT_EQ(ReceivePolicyNoticePresentation::TitleFor(c.notice), c.title);
        EXPECT_EQ(presentation.NextStep, c.nextStep);
        EXPECT_EQ(presentation.Type, c.type);
        EXPECT_EQ(presentation.Reason, "reason text");
    }
}

TEST(ReceivePolicyNoticePresentationTest, OutcomePerKindAndStage) {
    struct Case {
        ReceivePolicyNotice notice;
        const char* outcome;
    };
    // For a blocked transfer the stage decides what can be promised about saved files: none at the
    // offer, possibly some at publication. An undefined stage such as 9 must get the same cautious
    // text as Unknown, because neither promise can be made.
    const Case cases[] = {
        {Notice(Kind::Skipped), "These items were skipped. Other approved items were allowed to continue."},
        {Notice(Kind::Overwrite),
         "The receiver's overwrite mode allows these existing files to be replaced automatically."},
        {Notice(Kind::Blocked, Stage::Offer),
         "The entire transfer was rejected before receiving started. No files were saved by this attempt."},
        {Notice(Kind::Blocked, Stage::Publication),
         "The transfer stopped while files were being saved. Files saved before the block remain in the destination."},
        {Notice(Kind::Blocked, Stage::Unknown),
         "The transfer did not complete. Check the destination before retrying."},
        {Notice(Kind::Blocked, static_cast<Stage>(9)),
         "The transfer did not complete. Check the destination before retrying."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReceivePolicyNoticePresentation::From(c.notice).Outcome, c.outcome);
    }
}

TEST(ReceivePolicyNoticePresentationTest, BuildPathsRules) {
    using Rows = std::vector<ReceivePolicyPathRow>;
    // The affected paths and the conflicts are the two inputs, and the expected rows are their
    // merged list with one explanation for each path.
    struct Case {
        const char* name;
        std::vector<std::string> affected;
        std::vector<std::string> conflicts;
        Kind kind;
        Stage stage;
        Rows expected;
    };
    // Rows follow the affected paths first, then the conflicts not yet listed. With "a/x.txt" in
    // conflict at the offer, "a/y.txt" is blamed on the shared top-level folder "a", while "c.txt"
    // shares no folder with a conflict and gets the general reason. Backslashes are turned into
    // slashes before comparing, so "a\b.txt" and "a/b.txt" give one row. Comparison is
    // case-sensitive, so "A" and "a" are different folders.
    const Case cases[] = {
        {"overwrite explains every row alike, conflicts included",
         {"a/x.txt"},
         {"a/x.txt", "b.txt"},
         Kind::Overwrite,
         Stage::Offer,
         {{"a/x.txt", "Existing file to be replaced"}, {"b.txt", "Existing file to be replaced"}}},
        {"blocked at the offer: conflict, same top-level folder, other selection",
         {"a/x.txt", "a/y.txt", "c.txt"},
         {"a/x.txt"},
         Kind::Blocked,
         Stage::Offer,
         {{"a/x.txt", "Conflicts with an existing destination item"},
          {"a/y.txt", "Blocked with its selected top-level folder because that folder contains a conflicting file"},
          {"c.txt", "Also blocked because the entire transfer was rejected"}}},
        {"blocked at publication: every non-conflict is in the stopped transfer",
         {"a/y.txt", "c.txt"},
         {"a/x.txt"},
         Kind::Blocked,
         Stage::Publication,
         {{"a/y.txt", "Included in the stopped transfer"},
          {"c.txt", "Included in the stopped transfer"},
          {"a/x.txt", "Conflicts with an existing destination item"}}},
        {"blocked at an unknown stage is not the offer",
         {"c.txt"},
         {},
         Kind::Blocked,
         Stage::Unknown,
         {{"c.txt", "Included in the stopped transfer"}}},
        {"skipped",
         {"a/y.txt", "top.txt"},
         {"a/x.txt"},
         Kind::Skipped,
         Stage::Offer,
         {{"a/y.txt", "Skipped with its selected top-level folder because that folder contains a conflicting file"},
          {"top.txt", "Skipped with its selected top-level folder"},
          {"a/x.txt", "Conflicts with an existing destination item"}}},
        {"backslashes become slashes and merge with the same path",
         {"a\\b.txt", "a/b.txt"},
         {"a\\b.txt"},
         Kind::Skipped,
         Stage::Offer,
         {{"a/b.txt", "Conflicts with an existing destination item"}}},
        {"letter case keeps paths apart",
         {"A/b.txt", "a/b.txt"},
         {"a/b.txt"},
         Kind::Skipped,
         Stage::Offer,
         {{"A/b.txt", "Skipped with its selected top-level folder"},
          {"a/b.txt", "Conflicts with an existing destination item"}}},
        {"a path listed twice keeps its first position",
         {"z.txt", "a.txt"},
         {"a.txt", "z.txt"},
         Kind::Blocked,
         Stage::Offer,
         {{"z.txt", "Conflicts with an existing destination item"},
          {"a.txt", "Conflicts with an existing destination item"}}},
        {"no paths", {}, {}, Kind::Blocked, Stage::Offer, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The vectors are compared element by element, so the order of the rows counts as well as
        // their texts.
        EXPECT_EQ(ReceivePolicyNoticePresentation::BuildPaths(c.affected, c.conflicts, c.kind, c.stage), c.expected);
    }
}

TEST(ReceivePolicyUiTest, NamesOverridesAndExplanations) {
    // The size is asserted before indexing, so a shorter list ends the test and is not read out of
    // range. The position in the list is the numeric value of the policy, with 2 being overwrite.
    ASSERT_EQ(ReceivePolicyUi::Names().size(), 5u);
    EXPECT_EQ(ReceivePolicyUi::Names()[2], "Save directly; overwrite matching files (dangerous)");
    const auto& overrides = ReceivePolicyUi::OverrideNames();
    ASSERT_EQ(overrides.size(), 6u);
    EXPECT_EQ(overrides[0], "Use default setting");
    // The override list has "Use default setting" in front, which moves each policy name up by
    // one: policy 0 is found at index 1. Code that converts between a list index and a policy has
    // to allow for this shift.
    for (size_t i = 1; i < overrides.size(); ++i) {
        EXPECT_EQ(overrides[i], ReceivePolicyUi::Names()[i - 1]);
    }
    const auto& explanations = ReceivePolicyUi::Explanations();
    ASSERT_EQ(explanations.size(), 5u);
    // Index 2 is left out because the overwrite policy has a longer explanation of its own,
    // checked below. For the other policies the explanation simply combines the name with the
    // default description.
    for (int policy : {0, 1, 3, 4}) {
        EXPECT_EQ(explanations[policy],
                  (ReceivePolicyExplanation{ReceivePolicyUi::Names()[policy],
                                            ReceivePolicyUi::Description(static_cast<ReceiveStoragePolicy>(policy))}));
    }
    EXPECT_TRUE(explanations[2].Description.starts_with("In this mode, if there is a naming conflict"));
    EXPECT_TRUE(explanations[2].Description.ends_with("Enabled webhooks can add your own rejection rules."));
}

TEST(ReceivePolicyUiTest, DescriptionsByPolicyAndScope) {
    const std::string rename = ReceivePolicyUi::Description(ReceiveStoragePolicy::Rename);
    EXPECT_TRUE(rename.starts_with("Save directly. Add (1), (2)"));
    // Legacy and values outside the enum, such as 42, are described as Rename, so an unexpected
    // stored number still yields a usable text.
    EXPECT_EQ(ReceivePolicyUi::Description(ReceiveStoragePolicy::Legacy), rename);
    EXPECT_EQ(ReceivePolicyUi::Description(static_cast<ReceiveStoragePolicy>(42)), rename);

    // The lead ends with a space because the webhook hint may follow it directly.
    const std::string overwriteLead =
        "Merge folders and permanently replace matching files without a backup. Unrelated files are kept. Transfers "
        "continue automatically without per-transfer confirmation. ";
    const std::string hint = "An enabled pre-transfer webhook can reject items using your own rules.";
    EXPECT_EQ(ReceivePolicyUi::Description(ReceiveStoragePolicy::Overwrite), overwriteLead + hint);
    EXPECT_EQ(ReceivePolicyUi::Description(ReceiveStoragePolicy::Overwrite, 0), overwriteLead + hint);
    // Scope 1 drops the webhook hint but keeps the lead unchanged, so the expected text still ends
    // with that space. Scope 0 gives the same text as leaving the scope out, and scope 2 includes
    // the hint too.
    EXPECT_EQ(ReceivePolicyUi::Description(ReceiveStoragePolicy::Overwrite, 1), overwriteLead);
    EXPECT_EQ(ReceivePolicyUi::Description(ReceiveStoragePolicy::Overwrite, 2), overwriteLead + hint);
}

TEST(ReceivePolicyUiTest, DangerMessagePerScope) {
    // The warning shared by all scopes. It ends with a blank line that separates it from the
    // sentences specific to the scope.
    const std::string lead =
        "In this mode, if there is a naming conflict, the new file permanently overwrites the old one. Folders are "
        "merged and unrelated files are kept. There is no automatic backup.\n\n";
    // Without a scope the message speaks of switching the mode on and mentions that webhooks can
    // still reject transfers. Scope 1 leaves webhooks out altogether, and scope 2 uses the same
    // hint as the description for that scope.
    EXPECT_EQ(ReceivePolicyUi::DangerMessageFor(),
              lead +
                  "Once enabled, matching files are overwritten automatically without asking again. Enabled "
                  "webhooks can still reject transfers. Only use this mode if you know what you are doing.");
    EXPECT_EQ(ReceivePolicyUi::DangerMessageFor(1),
              lead +
                  "Matching files are overwritten automatically without asking again. Only use this mode if you "
                  "know what you are doing.");
    EXPECT_EQ(ReceivePolicyUi::DangerMessageFor(2),
              lead +
                  "Matching files are overwritten automatically without asking again. An enabled pre-transfer "
                  "webhook can reject items using your own rules. Only use this mode if you know what you are "
                  "doing.");
}

TEST(ReceivePolicyUiTest, RecordTextForms) {
    // The text form gives the type name, then the members in declaration order, with string values
    // unquoted.
    EXPECT_EQ(ToString(ReceivePolicyPathRow{"a/b.txt", "why"}),
              "ReceivePolicyPathRow { Path = a/b.txt, Explanation = why }");
    EXPECT_EQ(ToString(ReceivePolicyExplanation{"n", "d"}), "ReceivePolicyExplanation { Name = n, Description = d }");
}

}  // namespace
}  // namespace brevantix::receive_policy_ui_test
