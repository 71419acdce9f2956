/*
 * Tests the access side of the project editor: modes, rules, groups, badges, the preview as a
 * member or group, and transfer marks. A test builds rules with OnNode or Rule, OpenWith saves
 * them and opens the editor, and the test then selects rows and works through Editor().Access().
 * Rows are found by their path of names, so a linked folder must be expanded before the live rows
 * below it can be found. Save and Stored go through the database and show what survives. Later
 * tests write properties through the meta-object and check that rules, rows and signals follow.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaProperty>
#include <QPointer>
#include <QSignalSpy>
#include <memory>

#include "engine/hub/hub_member_repository.hpp"
#include "engine/hub/hub_monitoring_records.hpp"
#include "tests/app/viewmodels/hub/hub_editor_dialogs.hpp"
#include "tests/app/viewmodels/hub/hub_editor_fixture.hpp"

namespace brevantix::hub_project_editor_access_test {
namespace {

using namespace hub_editor_test;

// The reload test walks this list, so a permission missing here would go unchecked there.
constexpr HubPermission kAll[] = {HubPermission::Browse, HubPermission::Download, HubPermission::Upload};

// Projects/Shared (a linked folder with inner/deep/x.txt and a.txt), Docs/notes.txt (a linked file in a virtual
// folder), Broken (a linked folder whose disk folder is missing); members ann and bob; the group Editors with ann.
class HubEditorAccessTest : public HubEditorTest {
protected:
    // The hook gives the editor's environment this fixture's dialogs, so a test decides the answer
    // to a question and can read what was asked. It is set here, before a test opens an editor.
    HubEditorAccessTest() {
        m_environmentHook = [this](HubEditorEnvironment& environment) { environment.Dialogs = &m_dialogs; };
        HubMemberRepository members(m_db.ConnectionString());
        // Kept as returned by the store, because rules and group entries below name members by
        // MemberId.
        m_ann = m_worker.Run(members.UpsertAsync(
            HubMember(m_project.ProjectId, "ann@example.com", "ann@example.com", m_clock->UtcNow())));
        m_bob = m_worker.Run(members.UpsertAsync(
            HubMember(m_project.ProjectId, "bob@example.com", "bob@example.com", m_clock->UtcNow())));
        // Live rows come from real files. No folder called missing is written, which is what makes
        // Broken unavailable.
        WriteFile("share/inner/deep/x.txt");
        WriteFile("share/a.txt");
        WriteFile("src/notes.txt");
    }

    // The ids are fixed fixture members, so each call gives the same tree and a rule built
    // beforehand still points at the right node. Parents are added before their children. A folder
    // without a disk path is virtual; Shared and Broken have one.
    HubVirtualTree Sample() {
        HubVirtualTree tree(m_project.ProjectId);
        tree.AddFolder("Projects", std::nullopt, std::nullopt, m_projectsFolder);
        tree.AddFolder("Shared", DiskText("share"), m_projectsFolder, m_shared);
        tree.AddFolder("Docs", std::nullopt, std::nullopt, m_docs);
        tree.AddFile("notes.txt", DiskText("src/notes.txt"), m_docs, std::nullopt, std::nullopt, m_notes);
        tree.AddFolder("Broken", DiskText("missing"), std::nullopt, m_broken);
        return tree;
    }

    // The kind decides which target fields are filled: a stored node takes node, a live path takes
    // mount and path, the project root takes none of them. The rule id is new on each call, so two
    // equal-looking rules are still different rules.
    HubAclRule Rule(HubAclTargetKind kind, std::optional<Guid> node, std::optional<Guid> mount,
                    std::optional<std::string> path, HubPermission permission, HubAclScope scope,
                    HubAclAudience audience, std::vector<Guid> members = {}, std::vector<Guid> groups = {}) const {
        HubAclRule rule(Guid::NewGuid(), m_project.ProjectId, kind, node, mount, std::move(path), permission, scope,
                        audience);
        // Both lists are set even when empty, so the tests can dereference them without a null
        // check.
        rule.MemberIds = std::make_shared<std::vector<Guid>>(std::move(members));
        rule.GroupIds = std::make_shared<std::vector<Guid>>(std::move(groups));
        return rule;
    }
    HubAclRule OnNode(Guid node, HubPermission permission, HubAclScope scope = HubAclScope::Recursive,
                      HubAclAudience audience = HubAclAudience::Everyone, std::vector<Guid> members = {},
                      std::vector<Guid> groups = {}) const {
        return Rule(HubAclTargetKind::StoredNode, node, std::nullopt, std::nullopt, permission, scope, audience,
                    std::move(members), std::move(groups));
    }

    // Opens the sample with these rules, the group Editors (ann) and the mode, stored as the last save.
    void OpenWith(std::vector<HubAclRule> rules, HubAccessMode mode = HubAccessMode::Restrictive) {
        const HubVirtualTree tree = Sample();
        {
            // Starts from what the store holds now, so the loops can call OpenWith again on the
            // same project; nodes, groups and rules are replaced as a whole.
            HubProjectSnapshot snapshot = Stored();
            snapshot.Nodes = std::make_shared<std::vector<HubVirtualNode>>(tree.Nodes());
            snapshot.Project.AccessMode = mode;
            snapshot.Groups = std::make_shared<std::vector<HubGroup>>(
                std::vector{HubGroup(m_editors, m_project.ProjectId, "Editors")});
            snapshot.GroupMembers = std::make_shared<std::vector<HubGroupMember>>(
                std::vector{HubGroupMember(m_project.ProjectId, m_editors, m_ann.MemberId)});
            snapshot.AclRules = std::make_shared<std::vector<HubAclRule>>(std::move(rules));
            // Saved directly through the repository and not through the editor, so the editor
            // opens with no unsaved edit.
            m_worker.Run(m_projects.SaveSnapshotAsync(snapshot, snapshot.Project.Revision, std::nullopt));
        }
        Open(tree);
    }
    // Read anew from the database on each call, so it does not show edits the editor has yet to
    // save. The project must exist, since the result is dereferenced.
    HubProjectSnapshot Stored() { return *m_worker.Run(m_projects.LoadSnapshotAsync(m_project.ProjectId)); }
    // Shared expanded with its live rows listed, and inner below it.
    void ExpandShared() {
        // The order matters: a folder's live children exist as rows only after it is expanded, and
        // Row needs the parent to find the child. The final check fails the test if the listing
        // did not arrive.
        Expand(Row("Projects"));
        Expand(Row("Projects/Shared"));
        Expand(Row("Projects/Shared/inner"));
        ASSERT_NE(Row("Projects/Shared/inner/deep"), nullptr);
    }
    HubAclPermissionRowViewModel* PermissionRow(HubPermission permission) {
        // The enum value is the index, so the rows must stay in the order Browse, Download,
        // Upload.
        return Editor().Access().PermissionRows().At(static_cast<int>(permission));
    }
    bool Save() {
        bool result = false;
        // Editor and result are parameters, not captures: a coroutine keeps its parameters in its
        // own frame, whereas captures live in the lambda object and end with it. The result leaves
        // through the reference because the work itself returns nothing.
        Run([](HubProjectEditorViewModel& editor, bool& out) -> boost::asio::awaitable<void> {
            out = co_await editor.SaveIfDirtyAsync();
        }(Editor(), result));
        return result;
    }

    EditorDialogs m_dialogs;
    HubMember m_ann;
    HubMember m_bob;
    Guid m_editors = Guid::NewGuid();
    // Fixed before the rules that name them are built.
    const Guid m_projectsFolder = Guid::NewGuid();
    const Guid m_shared = Guid::NewGuid();
    const Guid m_docs = Guid::NewGuid();
    const Guid m_notes = Guid::NewGuid();
    const Guid m_broken = Guid::NewGuid();
};

TEST_F(HubEditorAccessTest, SwitchingModesKeepsEveryRuleAndTheSummarySaysWhichAreInactive) {
    struct Case {
        std::vector<HubPermission> Rules;
        std::string Restrictive;
        std::string Permissive;
    };
    // Browse and Download rules rest in permissive mode while Upload rules stay in force. So the
    // summary changes for Browse plus Upload, but a lone Upload rule reads the same in both modes.
    const std::vector<Case> cases{
        {{HubPermission::Browse, HubPermission::Upload},
         "2 rules configured",
         "2 rules saved; Browse and Download rules inactive"},
        {{HubPermission::Upload}, "1 rule configured", "1 rule configured"},
        {{}, "0 rules configured", "0 rules configured"},
    };
    for (const Case& c : cases) {
        std::vector<HubAclRule> rules;
        for (const HubPermission permission : c.Rules) rules.push_back(OnNode(m_shared, permission));
        OpenWith(rules);
        EXPECT_TRUE(Editor().Access().IsRestrictive());
        EXPECT_TRUE(Editor().Access().IsPermissionsPanelOpen());
        EXPECT_EQ(Editor().Access().PermissionsPanelWidth(), 400);
        EXPECT_EQ(Editor().Access().CustomRuleSummary().toStdString(), c.Restrictive);

        // Declined: nothing changes.
        m_dialogs.Answer = false;
        Run(Editor().Access().UsePermissiveMode());
        EXPECT_TRUE(Editor().Access().IsRestrictive());
        EXPECT_FALSE(Editor().IsDirty());

        m_dialogs.Answer = true;
        // Created after the declined attempt and its checks, so the one expected change belongs to
        // the accepted switch.
        QSignalSpy mode(&Editor().Access(), &HubProjectAccessViewModel::isPermissiveChanged);
        Run(Editor().Access().UsePermissiveMode());
        EXPECT_TRUE(Editor().Access().IsPermissive());
        EXPECT_EQ(Editor().Project().AccessMode, HubAccessMode::Permissive);
        EXPECT_EQ(mode.count(), 1);
        EXPECT_TRUE(Editor().IsDirty());
        EXPECT_EQ(Editor().Access().AclRules().size(), c.Rules.size());
        EXPECT_EQ(Editor().Access().CustomRuleSummary().toStdString(), c.Permissive);
        EXPECT_EQ(Editor().Access().PermissionsPanelWidth(), 320);
        // The panel does not follow the mode.
        EXPECT_TRUE(Editor().Access().IsPermissionsPanelOpen());
        // One entry from the declined question and one from the accepted one.
        ASSERT_EQ(m_dialogs.Confirms.size(), 2u);
        EXPECT_EQ(m_dialogs.Confirms.back(),
                  "Use permissive access?|All members will be able to browse and download every item. Saved Browse "
                  "and Download rules will apply again in Restrictive mode; Upload rules stay active.");
        // Already permissive: no question.
        Run(Editor().Access().UsePermissiveMode());
        EXPECT_EQ(m_dialogs.Confirms.size(), 2u);
        // Going back to restrictive takes no question, so it is a plain call and needs no Run.
        Editor().Access().UseRestrictiveMode();
        EXPECT_TRUE(Editor().Access().IsRestrictive());
        EXPECT_EQ(Editor().Access().AclRules().size(), c.Rules.size());
        // The dialogs belong to the fixture and outlive this editor; without clearing, the next
        // case would find four questions where it expects two.
        m_dialogs.Confirms.clear();
    }
    Editor().Access().TogglePermissionsPanel();
    EXPECT_FALSE(Editor().Access().IsPermissionsPanelOpen());
}

TEST_F(HubEditorAccessTest, ResetEmptiesTheRulesReturnsToPermissiveAndIsThenNotOffered) {
    OpenWith({OnNode(m_shared, HubPermission::Browse), OnNode(m_shared, HubPermission::Upload)});
    bool asked = false;
    // A provider set here takes the place of the dialog, which is why Confirms stays empty.
    Editor().Access().ConfirmResetPermissions = [&]() -> boost::asio::awaitable<bool> {
        asked = true;
        co_return true;
    };
    ASSERT_TRUE(Editor().Access().CanResetPermissions());
    Run(Editor().Access().ResetSimplePermissions());
    EXPECT_TRUE(asked);
    EXPECT_TRUE(m_dialogs.Confirms.empty());
    EXPECT_TRUE(Editor().Access().AclRules().empty());
    EXPECT_TRUE(Editor().Access().IsPermissive());
    // Reset removes rules only; groups and their members stay.
    EXPECT_EQ(Editor().Access().Groups().size(), 1u);
    EXPECT_EQ(Editor().Access().GroupMembers().size(), 1u);
    EXPECT_TRUE(Editor().IsDirty());
    // Permissive mode without rules is the reset state itself, so there is nothing to offer and,
    // below, nothing to ask.
    EXPECT_FALSE(Editor().Access().CanResetPermissions());
    EXPECT_FALSE(Editor().HasUploadFolder());

    asked = false;
    Run(Editor().Access().ResetSimplePermissions());
    EXPECT_FALSE(asked);

    // Without a provider the application's dialog asks.
    Editor().Access().ConfirmResetPermissions = nullptr;
    // There are still no rules at this point; restrictive mode alone is enough to make a reset
    // possible again.
    Editor().Access().UseRestrictiveMode();
    Run(Editor().Access().ResetSimplePermissions());
    ASSERT_EQ(m_dialogs.Confirms.size(), 1u);
    EXPECT_EQ(m_dialogs.Confirms[0],
              "Reset permissions?|Remove every custom rule? Members will use permissive Browse and Download defaults, "
              "and uploads will be disabled.");
    EXPECT_TRUE(Editor().Access().IsPermissive());
}

TEST_F(HubEditorAccessTest, SimpleUploadRulesHaveTheShapeOfTheirTarget) {
    OpenWith({}, HubAccessMode::Permissive);
    ExpandShared();
    HubNodeViewModel* shared = Row("Projects/Shared");
    HubNodeViewModel* inner = Row("Projects/Shared/inner");
    struct Case {
        HubNodeViewModel* Row;
        HubAclTargetKind Kind;
        std::optional<Guid> Node;
        std::optional<Guid> Mount;
        std::optional<std::string> Path;
    };
    // Shared is stored in the tree and is named by its node id. Inner exists only on disk below
    // it, so its rule names the mount and the path relative to it, without a node id.
    const std::vector<Case> cases{
        {shared, HubAclTargetKind::StoredNode, m_shared, std::nullopt, std::nullopt},
        {inner, HubAclTargetKind::LivePath, std::nullopt, m_shared, "inner"},
    };
    for (const Case& c : cases) {
        Editor().SelectSingle(c.Row);
        EXPECT_TRUE(Editor().SelectedCanToggleUploads());
        EXPECT_EQ(Editor().Access().UploadToggleText(), QStringLiteral("Allow Uploads"));
        Editor().Access().ToggleSimpleUploadRule();
        EXPECT_EQ(Editor().Access().UploadToggleText(), QStringLiteral("Disable Uploads"));
        // A new rule is appended, so the last one is the one just made. The reference is taken
        // afresh in each pass, because a later toggle can move the list's contents.
        const HubAclRule& rule = Editor().Access().AclRules().back();
        EXPECT_EQ(rule.ProjectId, m_project.ProjectId);
        EXPECT_EQ(rule.TargetKind, c.Kind);
        EXPECT_EQ(rule.NodeId, c.Node);
        EXPECT_EQ(rule.MountNodeId, c.Mount);
        EXPECT_EQ(rule.RelativePath, c.Path);
        EXPECT_EQ(rule.Permission, HubPermission::Upload);
        EXPECT_EQ(rule.Scope, HubAclScope::Recursive);
        EXPECT_EQ(rule.Audience, HubAclAudience::Everyone);
        EXPECT_TRUE(rule.MemberIds && rule.MemberIds->empty());
        EXPECT_TRUE(rule.GroupIds && rule.GroupIds->empty());
    }
    EXPECT_EQ(Editor().Access().AclRules().size(), 2u);
    EXPECT_TRUE(Editor().HasUploadFolder());
    // The rules are saved and come back as they were.
    ASSERT_TRUE(Save());
    EXPECT_EQ(Stored().AclRules->size(), 2u);
}

TEST_F(HubEditorAccessTest, AllowUploadsReplacesASelectedRuleAndASecondPressRemovesIt) {
    // An Upload rule for chosen members is not the simple rule, which is meant for everyone, so
    // the button still offers Allow.
    const HubAclRule selected =
        OnNode(m_shared, HubPermission::Upload, HubAclScope::Recursive, HubAclAudience::Selected, {m_ann.MemberId});
    OpenWith({selected}, HubAccessMode::Permissive);
    Editor().SelectSingle(Row("Projects/Shared"));
    EXPECT_FALSE(Editor().Access().HasSimpleUploadRule());
    EXPECT_EQ(Editor().Access().UploadToggleText(), QStringLiteral("Allow Uploads"));
    Editor().Access().ToggleSimpleUploadRule();
    // Still one rule, under a new id: the Selected rule is replaced rather than joined by a second
    // one for the same folder and permission.
    ASSERT_EQ(Editor().Access().AclRules().size(), 1u);
    EXPECT_EQ(Editor().Access().AclRules()[0].Audience, HubAclAudience::Everyone);
    EXPECT_NE(Editor().Access().AclRules()[0].RuleId, selected.RuleId);
    EXPECT_EQ(Editor().Access().UploadToggleText(), QStringLiteral("Disable Uploads"));
    // The Upload row shows the new rule.
    EXPECT_TRUE(PermissionRow(HubPermission::Upload)->IsEnabled());
    EXPECT_EQ(PermissionRow(HubPermission::Upload)->SelectedAudience().Value, HubAclAudience::Everyone);

    Editor().Access().ToggleSimpleUploadRule();
    EXPECT_TRUE(Editor().Access().AclRules().empty());
    EXPECT_EQ(Editor().Access().UploadToggleText(), QStringLiteral("Allow Uploads"));

    // Nothing to toggle on a virtual folder or in restrictive mode.
    Editor().SelectSingle(Row("Docs"));
    // Neither press may add a rule: Docs has no disk folder to receive uploads, and in restrictive
    // mode the simple switch is out of use even on Shared.
    Editor().Access().ToggleSimpleUploadRule();
    Editor().SelectSingle(Row("Projects/Shared"));
    Editor().Access().UseRestrictiveMode();
    Editor().Access().ToggleSimpleUploadRule();
    EXPECT_TRUE(Editor().Access().AclRules().empty());
}

TEST_F(HubEditorAccessTest, TheRecursiveSwitchChangesTheScopeInPlaceAndShowsOnForAFolderWithoutARule) {
    OpenWith({}, HubAccessMode::Permissive);
    ExpandShared();
    Editor().SelectSingle(Row("Projects/Shared"));
    Editor().Access().ToggleSimpleUploadRule();
    // Copied by value to compare after the switch; an equal id shows that the rule was edited and
    // not replaced.
    const Guid ruleId = Editor().Access().AclRules()[0].RuleId;
    Editor().Access().SetSimpleUploadRecursive(false);
    ASSERT_EQ(Editor().Access().AclRules().size(), 1u);
    EXPECT_EQ(Editor().Access().AclRules()[0].RuleId, ruleId);
    EXPECT_EQ(Editor().Access().AclRules()[0].Scope, HubAclScope::ItemOnly);

    Editor().SelectSingle(Row("Projects/Shared/inner"));
    // Inner has no Upload rule of its own, and the one on Shared now covers Shared alone. The
    // switch therefore shows its default, on, and reading it stores nothing.
    EXPECT_TRUE(Editor().Access().SimpleUploadRecursive());
    EXPECT_EQ(Editor().Access().AclRules().size(), 1u);
    // Back on the folder the switch shows its rule's scope.
    Editor().SelectSingle(Row("Projects/Shared"));
    EXPECT_FALSE(Editor().Access().SimpleUploadRecursive());
    Editor().Access().SetSimpleUploadRecursive(true);
    EXPECT_EQ(Editor().Access().AclRules()[0].Scope, HubAclScope::Recursive);
    EXPECT_EQ(Editor().Access().AclRules()[0].RuleId, ruleId);
}

TEST_F(HubEditorAccessTest, PermissionRowsNameWhyATargetCannotTakeARule) {
    OpenWith({});
    // The cases rely on Broken being known as unavailable already; if its check had not finished,
    // the upload reason could be another.
    ASSERT_TRUE(Row("Broken")->IsBrokenMount());
    const QString real = QStringLiteral("Upload permission requires an available real folder.");
    struct Case {
        std::string Name;
        std::function<void()> Select;
        bool BrowseSupported;
        QString BrowseReason;
        QString UploadReason;
    };
    // An empty reason means that the row can take a rule. Browse and Download work on the root and
    // on one selected item; of these targets, Upload works only on the linked folder that is
    // available. With two rows or none, Browse and Upload give the same reason.
    const std::vector<Case> cases{
        {"root",
         [&] { Editor().SelectRoot(); },
         true,
         {},
         QStringLiteral("The virtual project root cannot receive uploads.")},
        {"virtual folder", [&] { Editor().SelectSingle(Row("Docs")); }, true, {}, real},
        {"file", [&] { Editor().SelectSingle(Row("Docs/notes.txt")); }, true, {}, real},
        {"unavailable folder", [&] { Editor().SelectSingle(Row("Broken")); }, true, {}, real},
        {"linked folder", [&] { Editor().SelectSingle(Row("Projects/Shared")); }, true, {}, {}},
        {"two rows",
         [&] {
             Editor().SelectSingle(Row("Docs"));
             Editor().ToggleSelection(Row("Projects"));
         },
         false, QStringLiteral("Select one item to edit its permissions."),
         QStringLiteral("Select one item to edit its permissions.")},
        {"nothing", [&] { Editor().ClearSelection(); }, false,
         QStringLiteral("Select the project root or one item to edit permissions."),
         QStringLiteral("Select the project root or one item to edit permissions.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        c.Select();
        ASSERT_EQ(Editor().Access().PermissionRows().count(), 3);
        EXPECT_EQ(PermissionRow(HubPermission::Browse)->PermissionLabel(), QStringLiteral("Browse"));
        EXPECT_EQ(PermissionRow(HubPermission::Browse)->IsTargetSupported(), c.BrowseSupported);
        EXPECT_EQ(PermissionRow(HubPermission::Browse)->UnavailableReason(), c.BrowseReason);
        EXPECT_EQ(PermissionRow(HubPermission::Download)->IsTargetSupported(), c.BrowseSupported);
        // Support and reason must agree: a supported row has no reason, an unsupported one names
        // it.
        EXPECT_EQ(PermissionRow(HubPermission::Upload)->IsTargetSupported(), c.UploadReason.isEmpty());
        EXPECT_EQ(PermissionRow(HubPermission::Upload)->UnavailableReason(), c.UploadReason);
        EXPECT_EQ(Editor().Access().CanEditPermissions(), c.BrowseSupported);
        EXPECT_EQ(Editor().Access().PermissionSelectionMessage(), c.BrowseReason);
        // An unsupported row writes nothing.
        if (!c.BrowseSupported) PermissionRow(HubPermission::Browse)->SetIsEnabled(true);
        // Holds even after the attempt to switch on a row without a target, and it leaves the next
        // case free of leftovers.
        EXPECT_TRUE(Editor().Access().AclRules().empty());
    }
}

TEST_F(HubEditorAccessTest, ANewRowStartsOffAndEnablingItStoresASelectedRuleThatFollowsTheTicks) {
    OpenWith({});
    Editor().SelectSingle(Row("Docs"));
    // Held across the edits below to show that the editor keeps the same row object while that row
    // changes its own rule.
    HubAclPermissionRowViewModel* browse = PermissionRow(HubPermission::Browse);
    EXPECT_FALSE(browse->IsEnabled());
    EXPECT_EQ(browse->SelectedAudience().Label, QStringLiteral("Selected members or groups"));
    EXPECT_TRUE(browse->IsRecursive());
    EXPECT_TRUE(browse->NeedsSubjects());
    // Members in list order, then the groups.
    ASSERT_EQ(browse->Subjects().size(), 3u);
    EXPECT_EQ(browse->DisplayMembers().size(), 2u);
    EXPECT_EQ(browse->DisplayGroups().size(), 1u);
    EXPECT_EQ(Editor().Access().CustomRuleSummary(), QStringLiteral("0 rules configured"));

    browse->SetIsEnabled(true);
    ASSERT_EQ(Editor().Access().AclRules().size(), 1u);
    const HubAclRule first = Editor().Access().AclRules()[0];
    EXPECT_EQ(first.Audience, HubAclAudience::Selected);
    EXPECT_EQ(first.TargetKind, HubAclTargetKind::StoredNode);
    EXPECT_EQ(first.NodeId, m_docs);
    EXPECT_TRUE(first.MemberIds->empty());
    EXPECT_TRUE(first.GroupIds->empty());
    EXPECT_TRUE(Editor().IsDirty());
    EXPECT_EQ(Editor().Access().CustomRuleSummary(), QStringLiteral("1 rule configured"));

    // Ticks and the scope rewrite the same rule.
    browse->Subjects()[2]->Toggle();
    // Ticks bob, after Editors just before. Ann stays unticked, so the rule must name one member
    // and one group.
    browse->Subjects()[1]->SetIsSelected(true);
    browse->SetIsRecursive(false);
    ASSERT_EQ(Editor().Access().AclRules().size(), 1u);
    const HubAclRule& ticked = Editor().Access().AclRules()[0];
    EXPECT_EQ(ticked.RuleId, first.RuleId);
    EXPECT_EQ(*ticked.MemberIds, std::vector<Guid>{m_bob.MemberId});
    EXPECT_EQ(*ticked.GroupIds, std::vector<Guid>{m_editors});
    EXPECT_EQ(ticked.Scope, HubAclScope::ItemOnly);
    // Everyone drops the subjects; the rows are not rebuilt by their own edits.
    browse->SetSelectedAudience(HubAclAudienceChoice::For(HubAclAudience::Everyone));
    EXPECT_EQ(PermissionRow(HubPermission::Browse), browse);
    // The rule loses its members, but the row keeps its ticks: bob still shows as the one ticked
    // member just below, and the ticks have to be cleared one by one before the last save.
    EXPECT_TRUE(Editor().Access().AclRules()[0].MemberIds->empty());
    EXPECT_FALSE(browse->NeedsSubjects());
    // The filter and the ticked-only view change what is shown, not the rule.
    browse->SetOnlySelected(true);
    EXPECT_EQ(browse->DisplayMembers().size(), 1u);
    // The filter ignores case: EDIT finds Editors, while bob, though ticked, is hidden.
    browse->SetSubjectFilter(QStringLiteral("EDIT"));
    EXPECT_TRUE(browse->DisplayMembers().empty());
    EXPECT_TRUE(browse->HasDisplayGroups());

    browse->SetIsEnabled(false);
    EXPECT_TRUE(Editor().Access().AclRules().empty());
    // An enabled row with no subject saves: it grants nobody.
    browse->SetSelectedAudience(HubAclAudienceChoice::For(HubAclAudience::Selected));
    browse->Subjects()[1]->SetIsSelected(false);
    browse->Subjects()[2]->SetIsSelected(false);
    browse->SetIsEnabled(true);
    // An empty Selected rule has to pass validation. It must come back as Selected with no
    // members, not turn into a rule for everyone.
    ASSERT_TRUE(Save());
    ASSERT_EQ(Stored().AclRules->size(), 1u);
    EXPECT_EQ(Stored().AclRules->at(0).Audience, HubAclAudience::Selected);
    EXPECT_TRUE(Stored().AclRules->at(0).MemberIds->empty());
}

TEST_F(HubEditorAccessTest, RemovingMembersNeverWidensAccess) {
    struct Case {
        std::string Name;
        HubAclAudience Audience;
        std::vector<Guid> Members;
        std::vector<Guid> Groups;
        HubAclAudience After;
        std::vector<Guid> MembersAfter;
        std::string Described;
    };
    // Ann is removed in each case. An empty Selected list must stay Selected, because turning it
    // into Everyone would open Docs to all. An emptied EveryoneExcept becomes Everyone, which
    // admits nobody new, since the only person it kept out is gone.
    const std::vector<Case> cases{
        {"selected, last subject",
         HubAclAudience::Selected,
         {m_ann.MemberId},
         {},
         HubAclAudience::Selected,
         {},
         "Nobody"},
        {"selected, one left",
         HubAclAudience::Selected,
         {m_ann.MemberId, m_bob.MemberId},
         {},
         HubAclAudience::Selected,
         {m_bob.MemberId},
         "selected: bob@example.com"},
        {"selected, a group left",
         HubAclAudience::Selected,
         {m_ann.MemberId},
         {m_editors},
         HubAclAudience::Selected,
         {},
         "selected: Editors (group)"},
        {"except, last subject",
         HubAclAudience::EveryoneExcept,
         {m_ann.MemberId},
         {},
         HubAclAudience::Everyone,
         {},
         "everyone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        OpenWith({OnNode(m_docs, HubPermission::Browse, HubAclScope::Recursive, c.Audience, c.Members, c.Groups)});
        // SetMembers takes the full list of those who remain; leaving ann out is the removal.
        Editor().Access().SetMembers({m_bob});
        ASSERT_EQ(Editor().Access().AclRules().size(), 1u);
        const HubAclRule& rule = Editor().Access().AclRules()[0];
        EXPECT_EQ(rule.Audience, c.After);
        EXPECT_EQ(*rule.MemberIds, c.MembersAfter);
        EXPECT_EQ(Editor().Access().DescribeAclAudience(rule).toStdString(), c.Described);
        // Ann was the only member of Editors, so her group entry goes too, although the group
        // itself and a rule naming it stay.
        EXPECT_TRUE(Editor().Access().GroupMembers().empty());
        // The change comes from the member list and not from an edit made here, so it does not
        // count as unsaved.
        EXPECT_FALSE(Editor().IsDirty());
        // Editors and bob: groups come first, and ann is no longer offered.
        ASSERT_EQ(Editor().Access().PreviewPrincipals().size(), 2u);
        EXPECT_EQ(Editor().Access().PreviewPrincipals()[1].Name, QStringLiteral("bob@example.com"));
    }
}

TEST_F(HubEditorAccessTest, RemovingAGroupDropsItFromRulesWithoutWideningAccess) {
    OpenWith({OnNode(m_docs, HubPermission::Browse, HubAclScope::Recursive, HubAclAudience::Selected, {}, {m_editors}),
              OnNode(m_docs, HubPermission::Download, HubAclScope::Recursive, HubAclAudience::EveryoneExcept, {},
                     {m_editors})});
    ASSERT_EQ(Editor().Access().AclGroups().count(), 1);
    // Remove is called on the group's own row, which leaves the list by it, so the test does not
    // touch that row again.
    Editor().Access().AclGroups().At(0)->Remove();
    EXPECT_TRUE(Editor().Access().Groups().empty());
    EXPECT_TRUE(Editor().Access().GroupMembers().empty());
    EXPECT_FALSE(Editor().Access().HasAclGroups());
    ASSERT_EQ(Editor().Access().AclRules().size(), 2u);
    // The rule for Editors alone now grants nobody, while the exception rule, with nobody left to
    // except, becomes Everyone.
    EXPECT_EQ(Editor().Access().AclRules()[0].Audience, HubAclAudience::Selected);
    EXPECT_TRUE(Editor().Access().AclRules()[0].GroupIds->empty());
    EXPECT_EQ(Editor().Access().AclRules()[1].Audience, HubAclAudience::Everyone);
    // Unlike SetMembers, removing a group is an edit of the project and has to be saved.
    EXPECT_TRUE(Editor().IsDirty());
}

TEST_F(HubEditorAccessTest, GroupsAreAddedOnceByNameAndTheirEditorsWriteNameAndMembers) {
    OpenWith({});
    // A blank name is passed over silently: no group and no message.
    Editor().Access().SetNewGroupName(QStringLiteral("   "));
    Editor().Access().AddAclGroup();
    EXPECT_EQ(Editor().Access().Groups().size(), 1u);
    EXPECT_TRUE(Editor().ValidationMessage().isEmpty());
    // Trimmed and without regard to case this equals Editors, so it is refused. The entry keeps
    // its text, so that it can be corrected.
    Editor().Access().SetNewGroupName(QStringLiteral(" editors "));
    Editor().Access().AddAclGroup();
    EXPECT_EQ(Editor().ValidationMessage(), QStringLiteral("Group names must be unique."));
    EXPECT_EQ(Editor().Access().NewGroupName(), QStringLiteral(" editors "));
    EXPECT_EQ(Editor().Access().Groups().size(), 1u);

    Editor().Access().SetNewGroupName(QStringLiteral(" Clients "));
    Editor().Access().AddAclGroupCommand()->execute();
    EXPECT_TRUE(Editor().ValidationMessage().isEmpty());
    EXPECT_TRUE(Editor().Access().NewGroupName().isEmpty());
    ASSERT_EQ(Editor().Access().AclGroups().count(), 2);
    // Ordered by name; a new group is a preview principal too, groups before members.
    HubAclGroupEditorViewModel* clients = Editor().Access().AclGroups().At(0);
    EXPECT_EQ(clients->Name(), QStringLiteral("Clients"));
    // Four principals in order: Clients, Editors, ann, bob.
    ASSERT_EQ(Editor().Access().PreviewPrincipals().size(), 4u);
    EXPECT_EQ(Editor().Access().PreviewPrincipals()[0].Label(), QStringLiteral("Clients (group)"));
    EXPECT_EQ(Editor().Access().PreviewPrincipals()[2].Label(), QStringLiteral("ann@example.com"));

    clients->Members()[1]->Toggle();
    clients->SetName(QStringLiteral(" Customers "));
    // The row object survives its own rename. Customers also still sorts before Editors, so it
    // keeps position 0.
    EXPECT_EQ(Editor().Access().AclGroups().At(0), clients);
    const auto group = std::find_if(Editor().Access().Groups().begin(), Editor().Access().Groups().end(),
                                    [&](const HubGroup& g) { return g.GroupId == clients->GroupId(); });
    ASSERT_NE(group, Editor().Access().Groups().end());
    EXPECT_EQ(group->Name, "Customers");
    // Entry 0 is ann in Editors from the opened snapshot; entry 1 is bob, just added to Customers.
    ASSERT_EQ(Editor().Access().GroupMembers().size(), 2u);
    EXPECT_EQ(Editor().Access().GroupMembers()[1].MemberId, m_bob.MemberId);
    clients->SetMemberFilter(QStringLiteral("ANN"));
    EXPECT_EQ(clients->DisplayMembers().size(), 1u);
    ASSERT_TRUE(Save());
    EXPECT_EQ(Stored().Groups->size(), 2u);
}

TEST_F(HubEditorAccessTest, BadgesNameTheCoveringRulesAndWhereTheyComeFrom) {
    // Download covers Shared and what lies below it, a nearer rule covers inner/deep alone, and a
    // Browse rule covers Docs without its contents.
    OpenWith({OnNode(m_shared, HubPermission::Download),
              Rule(HubAclTargetKind::LivePath, std::nullopt, m_shared, "inner/deep", HubPermission::Download,
                   HubAclScope::ItemOnly, HubAclAudience::Selected, {m_ann.MemberId}, {m_editors}),
              OnNode(m_docs, HubPermission::Browse, HubAclScope::ItemOnly, HubAclAudience::EveryoneExcept,
                     {m_bob.MemberId})});
    ExpandShared();
    const QString legend = QStringLiteral("B = Browse · D = Download · U = Upload · * = includes descendants\n");
    struct Case {
        std::string Path;
        QString Badge;
        QString Tip;
    };
    // The nearest rule wins: inner inherits D* from Shared, but deep has its own rule for that
    // item only and so shows D. Docs/notes.txt gets nothing because the rule on Docs stops at
    // Docs. Projects gets nothing because rules do not reach upward.
    const std::vector<Case> cases{
        {"Projects/Shared", QStringLiteral("D*"),
         legend + QStringLiteral("This item: Download · this item and descendants · everyone")},
        {"Projects/Shared/inner", QStringLiteral("D*"),
         legend + QStringLiteral("Inherited: Download · this item and descendants · everyone")},
        {"Projects/Shared/a.txt", QStringLiteral("D*"),
         legend + QStringLiteral("Inherited: Download · this item and descendants · everyone")},
        {"Projects/Shared/inner/deep", QStringLiteral("D"),
         legend + QStringLiteral("This item: Download · this item only · selected: ann@example.com, Editors (group)")},
        {"Docs", QStringLiteral("B"),
         legend + QStringLiteral("This item: Browse · this item only · everyone except bob@example.com")},
        {"Docs/notes.txt", QString(), QString()},
        {"Projects", QString(), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Path);
        HubNodeViewModel* row = Row(c.Path);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->AccessBadge(), c.Badge);
        EXPECT_EQ(row->AccessBadgeTip(), c.Tip);
        EXPECT_FALSE(row->ShowUploadIcon());
    }
}

TEST_F(HubEditorAccessTest, PermissiveModeShowsNoAccessBadgeButTheUploadIcon) {
    OpenWith({OnNode(m_shared, HubPermission::Download), OnNode(m_shared, HubPermission::Upload)},
             HubAccessMode::Permissive);
    ExpandShared();
    HubNodeViewModel* shared = Row("Projects/Shared");
    EXPECT_TRUE(shared->AccessBadge().isEmpty());
    EXPECT_TRUE(shared->ShowUploadIcon());
    EXPECT_TRUE(shared->IsUploadTarget());
    EXPECT_EQ(shared->UploadIconTip(), QStringLiteral("Upload permission: everyone"));
    HubNodeViewModel* inner = Row("Projects/Shared/inner");
    // The recursive Upload rule reaches the inner folder. A file cannot receive uploads, so a.txt
    // has no icon though it lies below Shared.
    EXPECT_TRUE(inner->ShowUploadIcon());
    EXPECT_FALSE(Row("Projects/Shared/a.txt")->ShowUploadIcon());
    EXPECT_FALSE(Row("Projects")->ShowUploadIcon());

    // In restrictive mode the same rules show as letters and the icon goes.
    Editor().Access().UseRestrictiveMode();
    // The same row object is asked again, so the switch must have updated it in place. The letters
    // keep the order Download, Upload and are two spaces apart.
    EXPECT_EQ(shared->AccessBadge(), QStringLiteral("D*  U*"));
    EXPECT_FALSE(shared->ShowUploadIcon());
    EXPECT_TRUE(shared->IsUploadTarget());
}

TEST_F(HubEditorAccessTest, APreviewAsAGroupKeepsTheAncestorsOfADeepGrantVisible) {
    // Bob gets Shared; Editors gets only the deep folder inside it, and Docs. No rule grants
    // Download.
    OpenWith(
        {OnNode(m_shared, HubPermission::Browse, HubAclScope::Recursive, HubAclAudience::Selected, {m_bob.MemberId}),
         Rule(HubAclTargetKind::LivePath, std::nullopt, m_shared, "inner/deep", HubPermission::Browse,
              HubAclScope::Recursive, HubAclAudience::Selected, {}, {m_editors}),
         OnNode(m_docs, HubPermission::Browse, HubAclScope::Recursive, HubAclAudience::Selected, {}, {m_editors})});
    const std::vector<std::string> before{"Projects", "Projects/Shared", "Docs", "Docs/notes.txt", "Broken"};
    // Groups come before members, so index 0 is Editors. It is copied because it is chosen a
    // second time at the end.
    const HubAclPrincipalOption editors = Editor().Access().PreviewPrincipals()[0];
    ASSERT_TRUE(editors.IsGroup);
    Expand(Row("Projects"));
    Editor().Access().SetSelectedPreviewPrincipal(editors);
    EXPECT_TRUE(Editor().Access().IsPreviewActive());
    EXPECT_EQ(Editor().Access().PreviewBannerText(), QStringLiteral("Viewing the project as Editors (group)"));
    // Every row collapsed; the linked folder is visible before its children are listed.
    EXPECT_FALSE(Row("Projects")->IsExpanded());
    EXPECT_TRUE(Row("Projects")->IsPreviewVisible());
    // Editors may not browse Shared itself. It stays visible because a grant lies below it, and
    // that is known from the rule's path alone, as deep has no row yet.
    EXPECT_TRUE(Row("Projects/Shared")->IsPreviewVisible());
    EXPECT_FALSE(Row("Broken")->IsPreviewVisible());
    EXPECT_TRUE(Row("Docs/notes.txt")->IsPreviewVisible());
    // The item can be seen through the Browse rule on Docs, but without a Download rule
    // restrictive mode denies the download.
    EXPECT_TRUE(Row("Docs/notes.txt")->IsPreviewDownloadBlocked());

    ExpandShared();
    EXPECT_TRUE(Row("Projects/Shared/inner")->IsPreviewVisible());
    EXPECT_TRUE(Row("Projects/Shared/inner/deep")->IsPreviewVisible());
    // A neighbour of the way down to deep, not on it, so it stays hidden.
    EXPECT_FALSE(Row("Projects/Shared/a.txt")->IsPreviewVisible());

    // As ann (in Editors) the same; as bob only Shared and what is inside it.
    Editor().Access().SetSelectedPreviewPrincipal(Editor().Access().PreviewPrincipals()[2]);
    ASSERT_EQ(Editor().Access().PreviewBannerText(), QStringLiteral("Viewing the project as bob@example.com"));
    EXPECT_FALSE(Row("Docs")->IsPreviewVisible());
    EXPECT_TRUE(Row("Projects/Shared")->IsPreviewVisible());

    Editor().Access().ExitPreviewCommand()->execute();
    EXPECT_FALSE(Editor().Access().IsPreviewActive());
    EXPECT_TRUE(Editor().Access().PreviewBannerText().isEmpty());
    EXPECT_TRUE(Row("Docs")->IsPreviewVisible());
    EXPECT_FALSE(Row("Docs/notes.txt")->IsPreviewDownloadBlocked());

    // Permissive mode ends a preview.
    Editor().Access().SetSelectedPreviewPrincipal(editors);
    m_dialogs.Answer = true;
    Run(Editor().Access().UsePermissiveMode());
    EXPECT_FALSE(Editor().Access().IsPreviewActive());
}

TEST_F(HubEditorAccessTest, ADiscardThatUndoesAModeSwitchAnnouncesTheStoredModeAndEndsAPreview) {
    struct Case {
        HubAccessMode Stored;
        const char* Defaults;
        double Width;
    };
    const std::vector<Case> cases{
        {HubAccessMode::Permissive, "All members can browse and download. Upload requires explicit permission.", 320},
        {HubAccessMode::Restrictive,
         "Everything is denied unless a rule allows them. Explicit rules are required to browse, download, or "
         "upload.",
         400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.Stored));
        OpenWith(
            {OnNode(m_docs, HubPermission::Browse, HubAclScope::Recursive, HubAclAudience::Selected, {m_bob.MemberId})},
            c.Stored);
        m_dialogs.Answer = true;
        // Each case first leaves the stored mode, so that the discard has a switch to undo. Only
        // the first case can also hold a preview, since permissive mode ends one.
        if (c.Stored == HubAccessMode::Permissive) {
            Editor().Access().UseRestrictiveMode();
            // ann previews the restrictive tree: Docs is hidden from her.
            Editor().Access().SetSelectedPreviewPrincipal(Editor().Access().PreviewPrincipals()[1]);
            ASSERT_EQ(Editor().Access().PreviewBannerText(), QStringLiteral("Viewing the project as ann@example.com"));
            ASSERT_FALSE(Row("Docs")->IsPreviewVisible());
        } else {
            Run(Editor().Access().UsePermissiveMode());
        }
        ASSERT_NE(Editor().Access().IsPermissive(), c.Stored == HubAccessMode::Permissive);
        // The spies start after the switch above, so each single count belongs to the discard
        // alone.
        QSignalSpy permissive(&Editor().Access(), &HubProjectAccessViewModel::isPermissiveChanged);
        QSignalSpy restrictive(&Editor().Access(), &HubProjectAccessViewModel::isRestrictiveChanged);
        QSignalSpy defaults(&Editor().Access(), &HubProjectAccessViewModel::modeDefaultsTextChanged);
        QSignalSpy width(&Editor().Access(), &HubProjectAccessViewModel::permissionsPanelWidthChanged);
        Run(Editor().Discard());
        EXPECT_FALSE(Editor().IsDirty());
        EXPECT_EQ(Editor().Access().IsPermissive(), c.Stored == HubAccessMode::Permissive);
        EXPECT_EQ(permissive.count(), 1);
        EXPECT_EQ(restrictive.count(), 1);
        EXPECT_EQ(defaults.count(), 1);
        EXPECT_EQ(width.count(), 1);
        EXPECT_EQ(Editor().Access().ModeDefaultsText().toStdString(), c.Defaults);
        EXPECT_EQ(Editor().Access().PermissionsPanelWidth(), c.Width);
        EXPECT_FALSE(Editor().Access().IsPreviewActive());
        EXPECT_TRUE(Editor().Access().PreviewBannerText().isEmpty());
        // In the first case Docs was hidden from ann a moment ago, so this shows that the rows
        // were refreshed and not just the banner.
        EXPECT_TRUE(Row("Docs")->IsPreviewVisible());
    }
}

TEST_F(HubEditorAccessTest, TransfersMarkTheRowsTheyTouchByDirectionAndCountOnce) {
    OpenWith({});
    ExpandShared();
    const auto transfer = [&](HubTransferDirection direction, Guid node, std::optional<std::string> path,
                              Guid id = Guid::NewGuid(), Guid project = Guid()) {
        HubServerTransferInfo info;
        // An empty project id stands for this project; the last transfer below passes another one.
        info.ProjectId = project == Guid() ? m_project.ProjectId : project;
        info.TransferId = id;
        info.Direction = direction;
        info.Nodes = std::make_shared<const std::vector<HubTransferNodeRef>>(
            std::vector{HubTransferNodeRef{node, std::move(path)}});
        return info;
    };
    const Guid download = Guid::NewGuid();
    const Guid upload = Guid::NewGuid();
    // The first two entries share one transfer id, with the path once absent and once empty. Both
    // name Shared itself, and the transfer must be marked once.
    Editor().Access().UpdateTransferActivity(
        {transfer(HubTransferDirection::Download, m_shared, std::nullopt, download),
         transfer(HubTransferDirection::Download, m_shared, "", download),
         transfer(HubTransferDirection::Upload, m_shared, "inner", upload),
         transfer(HubTransferDirection::Download, m_docs, std::nullopt, Guid::NewGuid(), Guid::NewGuid())});
    struct Case {
        std::string Path;
        std::vector<Guid> Ids;
    };
    // The download covers all of Shared and so marks the rows below it as well as Projects above.
    // The upload into inner marks inner and its parents but not deep: an upload concerns the
    // folder that receives it, not its contents. Docs is named only by the other project's
    // transfer and stays unmarked.
    const std::vector<Case> cases{
        {"Projects", {download, upload}},
        {"Projects/Shared", {download, upload}},
        {"Projects/Shared/inner", {download, upload}},
        {"Projects/Shared/inner/deep", {download}},
        {"Projects/Shared/a.txt", {download}},
        {"Docs", {}},
        {"Broken", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Path);
        HubNodeViewModel* row = Row(c.Path);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->ActiveTransferIds(), c.Ids);
    }
    std::vector<QString> shown;
    // Records the names passed on. The call for Docs must not reach it, since that row has no
    // transfer; the command for Shared must.
    Editor().Access().ShowTransferActivityHandler = [&](HubNodeViewModel* row) { shown.push_back(row->Name()); };
    Editor().Access().ShowTransferActivity(Row("Docs"));
    // The command's argument arrives as a QObject pointer in a variant, the form in which a view
    // would pass the row.
    Editor().Access().ShowTransferActivityCommand()->execute(QVariant::fromValue<QObject*>(Row("Projects/Shared")));
    EXPECT_EQ(shown, std::vector<QString>{QStringLiteral("Shared")});
    // A rebuild applies the kept list again.
    Editor().RebuildNodes();
    // Row looks the path up again, since a rebuild can replace the row objects.
    EXPECT_EQ(Row("Projects")->ActiveTransferIds().size(), 2u);
    Editor().Access().UpdateTransferActivity({});
    EXPECT_FALSE(Row("Projects")->HasTransferActivity());
}

// A member's download of a whole linked folder lists every file it holds; the marks of 5,000 listed rows must not
// walk the tree once per row and file, and a snapshot that only moved the bytes must not count again.
TEST_F(HubEditorAccessTest, MarksOfADownloadOfThousandsOfFilesCostStepsInProportionToRowsAndFiles) {
    constexpr int kFolders = 10;
    constexpr int kFilesPerFolder = 500;
    for (int f = 0; f < kFolders; ++f) {
        for (int i = 0; i < kFilesPerFolder; ++i) {
            WriteFile("big/f" + std::to_string(f) + "/file" + std::to_string(i) + ".bin");
        }
    }
    const Guid big = Guid::NewGuid();
    HubVirtualTree tree(m_project.ProjectId);
    tree.AddFolder("Big", DiskText("big"), std::nullopt, big);
    tree.AddFolder("Other", std::nullopt, std::nullopt, Guid::NewGuid());
    Open(tree);
    Expand(Row("Big"));
    // Expanding each folder gives every file a row; with closed folders the step count would cover
    // only a few rows.
    for (int f = 0; f < kFolders; ++f) Expand(Row("Big/f" + std::to_string(f)));
    ASSERT_NE(Row("Big/f9/file499.bin"), nullptr);

    std::vector<HubTransferNodeRef> files;
    for (int f = 0; f < kFolders; ++f) {
        for (int i = 0; i < kFilesPerFolder; ++i) {
            files.push_back({big, "f" + std::to_string(f) + "/file" + std::to_string(i) + ".bin"});
        }
    }
    HubServerTransferInfo download;
    download.ProjectId = m_project.ProjectId;
    download.TransferId = Guid::NewGuid();
    download.Direction = HubTransferDirection::Download;
    download.Nodes = std::make_shared<const std::vector<HubTransferNodeRef>>(files);
    HubServerTransferInfo upload = download;
    upload.TransferId = Guid::NewGuid();
    upload.Direction = HubTransferDirection::Upload;
    upload.Nodes = std::make_shared<const std::vector<HubTransferNodeRef>>(std::vector{HubTransferNodeRef{big, "f0"}});

    struct Case {
        std::string Path;
        std::vector<Guid> Ids;
    };
    // The upload into f0 marks f0 and Big but not file1.bin below f0, and f9 has the download
    // alone.
    const std::vector<Case> both{
        {"Big", {download.TransferId, upload.TransferId}}, {"Big/f0", {download.TransferId, upload.TransferId}},
        {"Big/f0/file1.bin", {download.TransferId}},       {"Big/f9", {download.TransferId}},
        {"Big/f9/file499.bin", {download.TransferId}},     {"Other", {}},
    };
    const auto check = [&](const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.Path);
            ASSERT_NE(Row(c.Path), nullptr);
            EXPECT_EQ(Row(c.Path)->ActiveTransferIds(), c.Ids);
        }
    };
    // Counted after everything is expanded. With 5,000 files and about as many rows the bound is
    // near 80,000 steps, whereas one step for each pair of row and file would be some 25 million.
    const std::uint64_t rows = HubProjectEditorViewModel::CollectNodes(Editor().RootNodes()).size();
    const std::uint64_t bound = 8 * (rows + files.size() + 1);

    Editor().Access().UpdateTransferActivity({download, upload});
    // Without this a counter that never moved would also pass the bound.
    EXPECT_GT(Editor().Access().TransferMarkSteps(), 0u);
    EXPECT_LE(Editor().Access().TransferMarkSteps(), bound);
    check(both);

    // Progress only: the same transfers, their lists copied, with other byte counts.
    HubServerTransferInfo later = download;
    later.BytesTransferred = 4096;
    // A new vector with equal contents: the editor must compare what the lists hold, as a
    // comparison of pointers would see a change and count again.
    later.Nodes = std::make_shared<const std::vector<HubTransferNodeRef>>(files);
    Editor().Access().UpdateTransferActivity({later, upload});
    // Zero steps, yet the marks checked next are still there: the earlier result is kept, not
    // cleared.
    EXPECT_EQ(Editor().Access().TransferMarkSteps(), 0u);
    check(both);

    // The upload ends: the marks are counted again.
    Editor().Access().UpdateTransferActivity({later});
    EXPECT_GT(Editor().Access().TransferMarkSteps(), 0u);
    EXPECT_LE(Editor().Access().TransferMarkSteps(), bound);
    check({{"Big", {download.TransferId}}, {"Big/f0", {download.TransferId}}, {"Other", {}}});
}

// Rows and references that share a folder share the walk up from it: a folder of the same name in another linked
// folder, or another folder of the same linked folder, must not take its marks.
TEST_F(HubEditorAccessTest, MarksOfFilesInOneFolderFollowThatFolderOfThatLinkedFolderOnly) {
    // Both folders get the same names inside, so a mark looked up by relative path alone would
    // land in the wrong one.
    for (const char* top : {"one", "two"}) {
        for (const char* file : {"sub/a.bin", "sub/b.bin", "sub/c.bin", "other/d.bin", "z.bin"}) {
            WriteFile(std::string(top) + "/" + file);
        }
    }
    const Guid one = Guid::NewGuid();
    const Guid two = Guid::NewGuid();
    HubVirtualTree tree(m_project.ProjectId);
    tree.AddFolder("One", DiskText("one"), std::nullopt, one);
    tree.AddFolder("Two", DiskText("two"), std::nullopt, two);
    Open(tree);
    // Parents come before their subfolders, which have rows only once the parent is listed.
    for (const char* folder : {"One", "One/sub", "One/other", "Two", "Two/sub", "Two/other"}) Expand(Row(folder));
    ASSERT_NE(Row("Two/other/d.bin"), nullptr);

    const auto transfer = [&](HubTransferDirection direction, std::vector<HubTransferNodeRef> nodes) {
        HubServerTransferInfo info;
        info.ProjectId = m_project.ProjectId;
        info.TransferId = Guid::NewGuid();
        info.Direction = direction;
        info.Nodes = std::make_shared<const std::vector<HubTransferNodeRef>>(std::move(nodes));
        return info;
    };
    // No path means the whole linked folder.
    const HubServerTransferInfo whole = transfer(HubTransferDirection::Download, {{one, std::nullopt}});
    const HubServerTransferInfo folder = transfer(HubTransferDirection::Download, {{two, "sub"}});
    // Names single files: two in One/sub and one in Two/sub, with sub/a.bin in both.
    const HubServerTransferInfo files =
        transfer(HubTransferDirection::Download, {{one, "sub/a.bin"}, {one, "sub/b.bin"}, {two, "sub/a.bin"}});
    const HubServerTransferInfo upload = transfer(HubTransferDirection::Upload, {{two, "other/d.bin"}});
    Editor().Access().UpdateTransferActivity({whole, folder, files, upload});
    const Guid w = whole.TransferId;
    const Guid d = folder.TransferId;
    const Guid f = files.TransferId;
    const Guid u = upload.TransferId;
    struct Case {
        std::string Path;
        std::vector<Guid> Ids;
    };
    // One/sub/c.bin shares its folder with a.bin and b.bin but has only w, as f names just those
    // two. Two/sub/b.bin lacks f although One/sub/b.bin has it. Two/z.bin has nothing, since marks
    // that climb to Two do not come down again. The ids keep the order in which the transfers were
    // passed.
    const std::vector<Case> cases{
        {"One", {w, f}},           {"One/other", {w}},        {"One/other/d.bin", {w}}, {"One/sub", {w, f}},
        {"One/sub/a.bin", {w, f}}, {"One/sub/b.bin", {w, f}}, {"One/sub/c.bin", {w}},   {"One/z.bin", {w}},
        {"Two", {d, f, u}},        {"Two/other", {u}},        {"Two/other/d.bin", {u}}, {"Two/sub", {d, f}},
        {"Two/sub/a.bin", {d, f}}, {"Two/sub/b.bin", {d}},    {"Two/sub/c.bin", {d}},   {"Two/z.bin", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Path);
        ASSERT_NE(Row(c.Path), nullptr);
        EXPECT_EQ(Row(c.Path)->ActiveTransferIds(), c.Ids);
    }
}

TEST_F(HubEditorAccessTest, ASavedEditDecidesTheSameAfterReloading) {
    // One rule exists before the edits; the steps below add two on inner and one on the root,
    // which makes the four found after reloading.
    OpenWith(
        {OnNode(m_docs, HubPermission::Browse, HubAclScope::Recursive, HubAclAudience::Selected, {}, {m_editors})});
    ExpandShared();
    Editor().SelectSingle(Row("Projects/Shared/inner"));
    PermissionRow(HubPermission::Browse)->SetIsEnabled(true);
    // Subject 1 is bob, so this Browse rule on inner names him alone.
    PermissionRow(HubPermission::Browse)->Subjects()[1]->SetIsSelected(true);
    PermissionRow(HubPermission::Download)->SetIsEnabled(true);
    PermissionRow(HubPermission::Download)
        ->SetSelectedAudience(HubAclAudienceChoice::For(HubAclAudience::EveryoneExcept));
    // Subject 0 is ann, the one person this Download rule leaves out.
    PermissionRow(HubPermission::Download)->Subjects()[0]->SetIsSelected(true);
    Editor().SelectRoot();
    PermissionRow(HubPermission::Browse)->SetIsEnabled(true);
    PermissionRow(HubPermission::Browse)->SetSelectedAudience(HubAclAudienceChoice::For(HubAclAudience::Everyone));
    // The root rule now stops at the root and does not reach the items below.
    PermissionRow(HubPermission::Browse)->SetIsRecursive(false);
    // Taken before the save, so it holds the editor's own view of the rules to compare with the
    // reloaded one.
    const HubProjectSnapshot edited = Editor().Access().BuildAclSnapshot();
    ASSERT_TRUE(Save());
    const HubProjectSnapshot reloaded = Stored();
    ASSERT_EQ(reloaded.AclRules->size(), 4u);
    EXPECT_EQ(reloaded.Project.AccessMode, HubAccessMode::Restrictive);

    // Each pair asks the same caller's questions of both snapshots: ann, bob and the group
    // Editors.
    std::vector<std::pair<HubAclEvaluator, HubAclEvaluator>> callers{
        {HubAclEvaluator(edited, m_ann.MemberId), HubAclEvaluator(reloaded, m_ann.MemberId)},
        {HubAclEvaluator(edited, m_bob.MemberId), HubAclEvaluator(reloaded, m_bob.MemberId)},
        {HubAclEvaluator::ForGroup(edited, m_editors), HubAclEvaluator::ForGroup(reloaded, m_editors)},
    };
    int decisions = 0;
    for (const auto& [before, after] : callers) {
        for (const HubPermission permission : kAll) {
            // Five stored nodes and three live paths, for three permissions and three callers,
            // give 72 comparisons.
            for (const HubVirtualNode& node : *reloaded.Nodes) {
                EXPECT_EQ(before.EvaluateStoredCore(node.NodeId, permission).Allowed,
                          after.EvaluateStoredCore(node.NodeId, permission).Allowed);
                ++decisions;
            }
            for (const char* path : {"inner", "inner/deep", "a.txt"}) {
                const HubAccessDecision was = before.EvaluateLiveCore(m_shared, path, permission);
                const HubAccessDecision is = after.EvaluateLiveCore(m_shared, path, permission);
                EXPECT_EQ(was.Allowed, is.Allowed);
                EXPECT_EQ(was.SourceRule.has_value(), is.SourceRule.has_value());
                // Comparing the deciding rule too catches a reload in which the answer is the same
                // but comes from another rule.
                if (was.SourceRule && is.SourceRule) {
                    EXPECT_EQ(was.SourceRule->RuleId, is.SourceRule->RuleId);
                }
                ++decisions;
            }
        }
    }
    // Keeps the loops from passing by having nothing to compare.
    EXPECT_GT(decisions, 0);
    // Bob may browse inner but not download it; ann neither downloads it.
    EXPECT_TRUE(
        HubAclEvaluator(reloaded, m_bob.MemberId).EvaluateLiveCore(m_shared, "inner", HubPermission::Browse).Allowed);
    // Ann is the exception in the Download rule on inner, so she is refused.
    EXPECT_FALSE(
        HubAclEvaluator(reloaded, m_ann.MemberId).EvaluateLiveCore(m_shared, "inner", HubPermission::Download).Allowed);
}

TEST_F(HubEditorAccessTest, RulesOfDeletedItemsGoAtTheNextRebuild) {
    OpenWith({OnNode(m_shared, HubPermission::Browse),
              Rule(HubAclTargetKind::LivePath, std::nullopt, m_shared, "inner", HubPermission::Browse,
                   HubAclScope::Recursive, HubAclAudience::Everyone),
              Rule(HubAclTargetKind::ProjectRoot, std::nullopt, std::nullopt, std::nullopt, HubPermission::Browse,
                   HubAclScope::Recursive, HubAclAudience::Everyone),
              OnNode(m_docs, HubPermission::Browse)});
    QSignalSpy summary(&Editor().Access(), &HubProjectAccessViewModel::customRuleSummaryChanged);
    // Removing Projects takes Shared with it. That drops the rule on Shared and the live path rule
    // mounted on it, while the root rule and the one on Docs keep their order. The rules are
    // cleared by the rebuild that follows, so both steps are needed.
    Editor().Tree().Remove(m_projectsFolder);
    Editor().RebuildNodes();
    ASSERT_EQ(Editor().Access().AclRules().size(), 2u);
    EXPECT_EQ(Editor().Access().AclRules()[0].TargetKind, HubAclTargetKind::ProjectRoot);
    EXPECT_EQ(Editor().Access().AclRules()[1].NodeId, m_docs);
    EXPECT_GE(summary.count(), 1);
}

// What a two-way binding does: it writes the property through its meta-object, as QML does.
bool WriteBack(QObject* owner, const char* name, const QVariant& value) {
    // An unknown name gives index -1 and so false, which the callers' checks turn into a test
    // failure. True means only that the property could be written; a value the setter refuses can
    // still return true, so the tests look at the state as well.
    const int index = owner->metaObject()->indexOfProperty(name);
    return index >= 0 && owner->metaObject()->property(index).write(owner, value);
}
// An unknown name gives an invalid variant. A property with nothing to show can give one too, as
// selectedPreviewPrincipal does without a preview.
QVariant ReadBack(const QObject* owner, const char* name) {
    const int index = owner->metaObject()->indexOfProperty(name);
    return index >= 0 ? owner->metaObject()->property(index).read(owner) : QVariant();
}

// A permission row's toggles, audience list and search write back through its properties: the editor rewrites its
// rule for that permission and redraws the badges while the row stays in place with the written value; a value
// that is not one of the choices is refused and announced again.
TEST_F(HubEditorAccessTest, APermissionRowWrittenBackRewritesItsRuleAndStaysInPlace) {
    OpenWith({OnNode(m_shared, HubPermission::Download)});
    ExpandShared();
    Editor().SelectSingle(Row("Projects/Shared"));
    // Kept as a pointer to show further down that the editor does not replace this row while it is
    // being written to.
    HubAclPermissionRowViewModel* download = PermissionRow(HubPermission::Download);
    ASSERT_TRUE(download->IsEnabled());
    EXPECT_EQ(Row("Projects/Shared")->AccessBadge(), QStringLiteral("D*"));
    EXPECT_EQ(Row("Projects/Shared/inner")->AccessBadge(), QStringLiteral("D*"));

    // "This item and descendants" off.
    ASSERT_TRUE(WriteBack(download, "isRecursive", false));
    ASSERT_EQ(Editor().Access().AclRules().size(), 1u);
    // The rule shrinks to Shared itself: the star leaves its badge, and inner, which only
    // inherited it, loses the badge.
    EXPECT_EQ(Editor().Access().AclRules()[0].Scope, HubAclScope::ItemOnly);
    EXPECT_EQ(Row("Projects/Shared")->AccessBadge(), QStringLiteral("D"));
    EXPECT_TRUE(Row("Projects/Shared/inner")->AccessBadge().isEmpty());
    EXPECT_EQ(PermissionRow(HubPermission::Download), download);
    EXPECT_EQ(ReadBack(download, "isRecursive"), QVariant(false));
    EXPECT_TRUE(Editor().IsDirty());

    // Selected members: the subject area shows; Everyone hides it again.
    QSignalSpy needsSubjects(download, &HubAclPermissionRowViewModel::needsSubjectsChanged);
    QSignalSpy audience(download, &HubAclPermissionRowViewModel::selectedAudienceChanged);
    // The choices come in the order Everyone, Selected, Everyone except.
    const QVariantList choices = ReadBack(download, "audienceChoices").toList();
    ASSERT_EQ(choices.size(), 3);
    ASSERT_TRUE(WriteBack(download, "selectedAudience", choices[1]));
    EXPECT_EQ(Editor().Access().AclRules()[0].Audience, HubAclAudience::Selected);
    EXPECT_TRUE(ReadBack(download, "needsSubjects").toBool());
    ASSERT_TRUE(WriteBack(download, "selectedAudience", choices[0]));
    EXPECT_EQ(needsSubjects.count(), 2);
    EXPECT_FALSE(ReadBack(download, "needsSubjects").toBool());
    EXPECT_EQ(Editor().Access().AclRules()[0].Audience, HubAclAudience::Everyone);
    EXPECT_EQ(ReadBack(download, "selectedAudience").value<HubAclAudienceChoice>(),
              HubAclAudienceChoice::For(HubAclAudience::Everyone));
    // Not one of the three: nothing changes and the view is told to show the row's value.
    const int announced = audience.count();
    // The audience is a known one but the label is not, so the whole choice has to match. The
    // write itself still succeeds; the extra announcement makes a control that shows the refused
    // value read the row again.
    ASSERT_TRUE(WriteBack(download, "selectedAudience",
                          QVariant::fromValue(HubAclAudienceChoice{HubAclAudience::Selected, QStringLiteral("x")})));
    EXPECT_EQ(audience.count(), announced + 1);
    EXPECT_EQ(download->SelectedAudience().Value, HubAclAudience::Everyone);
    EXPECT_EQ(Editor().Access().AclRules()[0].Audience, HubAclAudience::Everyone);

    // The search and the ticked-only switch refill what is shown and leave the rule alone.
    QSignalSpy hasGroups(download, &HubAclPermissionRowViewModel::hasDisplayGroupsChanged);
    const HubAclRule before = Editor().Access().AclRules()[0];
    ASSERT_TRUE(WriteBack(download, "subjectFilter", QStringLiteral("ann")));
    EXPECT_EQ(download->DisplayMembers().size(), 1u);
    EXPECT_FALSE(download->HasDisplayGroups());
    ASSERT_TRUE(WriteBack(download, "onlySelected", true));
    // The flag is already false after the search, so the second announcement shows that a refill
    // announces it, changed or not.
    EXPECT_GE(hasGroups.count(), 2);
    EXPECT_TRUE(download->DisplayMembers().empty());
    EXPECT_EQ(Editor().Access().AclRules()[0], before);

    // A member option's toggle: the rule names the member.
    ASSERT_TRUE(WriteBack(download, "onlySelected", false));
    ASSERT_TRUE(WriteBack(download, "selectedAudience", choices[1]));
    // The search for ann is still in force, so the first member shown is ann.
    ASSERT_TRUE(WriteBack(download->DisplayMembers()[0], "isSelected", true));
    EXPECT_EQ(*Editor().Access().AclRules()[0].MemberIds, std::vector<Guid>{m_ann.MemberId});

    // Off removes the rule and its badges.
    ASSERT_TRUE(WriteBack(download, "isEnabled", false));
    EXPECT_TRUE(Editor().Access().AclRules().empty());
    EXPECT_TRUE(Row("Projects/Shared")->AccessBadge().isEmpty());
    EXPECT_EQ(PermissionRow(HubPermission::Download), download);
}

// Every row reads the one list of the three choices, each with its label.
TEST_F(HubEditorAccessTest, EveryPermissionRowReadsTheOneListOfAudienceChoices) {
    OpenWith({});
    Editor().SelectSingle(Row("Docs"));
    const QVariant browse = ReadBack(PermissionRow(HubPermission::Browse), "audienceChoices");
    const QVariant upload = ReadBack(PermissionRow(HubPermission::Upload), "audienceChoices");
    // Makes sure the variant holds the list itself; toList would otherwise convert and give a new
    // one.
    ASSERT_EQ(browse.metaType(), QMetaType::fromType<QVariantList>());
    // QVariantList shares its data between copies, so equal addresses mean one list behind both
    // rows. constData is used because data() would detach the copy.
    EXPECT_EQ(browse.toList().constData(), upload.toList().constData());
    QStringList labels;
    for (const QVariant& choice : browse.toList()) labels << choice.value<HubAclAudienceChoice>().Label;
    EXPECT_EQ(labels, (QStringList{QStringLiteral("Everyone"), QStringLiteral("Selected members or groups"),
                                   QStringLiteral("Everyone except")}));
}

// The editor's own two-way members: the tree selection, the simple upload switch, the "View as" list and the
// group name entry, each written as its control does.
TEST_F(HubEditorAccessTest, TheEditorsTwoWayMembersWrittenBackDoWhatTheirControlsAsk) {
    OpenWith({OnNode(m_shared, HubPermission::Upload)}, HubAccessMode::Permissive);
    Editor().SetIsRootSelected(true);
    // The tree's selected item: exactly that node, the root selection ends, the scope highlights.
    HubNodeViewModel* shared = Row("Projects/Shared");
    ASSERT_TRUE(WriteBack(&Editor(), "selectedNode", QVariant::fromValue<QObject*>(shared)));
    EXPECT_EQ(Editor().SelectedNode(), shared);
    EXPECT_FALSE(Editor().IsRootSelected());
    EXPECT_EQ(Editor().SelectedCount(), 1);
    EXPECT_TRUE(shared->IsSelectedScope());
    EXPECT_TRUE(Editor().SelectedCanToggleUploads());
    EXPECT_TRUE(ReadBack(&Editor().Access(), "simpleUploadRecursive").toBool());

    // The upload scope switch rewrites the folder's own Upload rule.
    ASSERT_TRUE(WriteBack(&Editor().Access(), "simpleUploadRecursive", false));
    ASSERT_EQ(Editor().Access().AclRules().size(), 1u);
    EXPECT_EQ(Editor().Access().AclRules()[0].Scope, HubAclScope::ItemOnly);
    EXPECT_TRUE(Editor().IsDirty());

    // The group name is stored only.
    Editor().SetIsDirty(false);
    ASSERT_TRUE(WriteBack(&Editor().Access(), "newGroupName", QStringLiteral("Clients")));
    EXPECT_EQ(Editor().Access().NewGroupName(), QStringLiteral("Clients"));
    // The dirty mark was cleared just before, so it would show here if storing the name counted as
    // an edit.
    EXPECT_FALSE(Editor().IsDirty());
    EXPECT_EQ(Editor().Access().Groups().size(), 1u);

    // "View as": an option of the list collapses the tree and previews it; undefined or null ends the preview.
    Editor().Access().UseRestrictiveMode();
    Expand(Row("Projects"));
    QSignalSpy selected(&Editor().Access(), &HubProjectAccessViewModel::selectedPreviewPrincipalChanged);
    QSignalSpy active(&Editor().Access(), &HubProjectAccessViewModel::isPreviewActiveChanged);
    QSignalSpy banner(&Editor().Access(), &HubProjectAccessViewModel::previewBannerTextChanged);
    const QVariantList principals = ReadBack(&Editor().Access(), "previewPrincipals").toList();
    ASSERT_EQ(principals.size(), 3);
    EXPECT_EQ(principals[0].value<HubAclPrincipalOption>().Label(), QStringLiteral("Editors (group)"));
    EXPECT_FALSE(ReadBack(&Editor().Access(), "selectedPreviewPrincipal").isValid());
    ASSERT_TRUE(WriteBack(&Editor().Access(), "selectedPreviewPrincipal", principals[2]));
    EXPECT_EQ(Editor().Access().PreviewBannerText(), QStringLiteral("Viewing the project as bob@example.com"));
    EXPECT_EQ(ReadBack(&Editor().Access(), "selectedPreviewPrincipal").value<HubAclPrincipalOption>(),
              principals[2].value<HubAclPrincipalOption>());
    EXPECT_FALSE(Row("Projects")->IsExpanded());
    EXPECT_EQ(selected.count(), 1);
    EXPECT_EQ(active.count(), 1);
    EXPECT_EQ(banner.count(), 1);
    // An option that is not offered changes nothing and is announced again.
    ASSERT_TRUE(WriteBack(&Editor().Access(), "selectedPreviewPrincipal",
                          QVariant::fromValue(HubAclPrincipalOption{Guid::NewGuid(), QStringLiteral("x"), false})));
    // The refused option raises the selection's signal a second time so that the list can return
    // to bob; the preview itself stays.
    EXPECT_EQ(selected.count(), 2);
    EXPECT_EQ(Editor().Access().PreviewBannerText(), QStringLiteral("Viewing the project as bob@example.com"));
    // A null pointer value and, further down, an empty variant are two ways for a view to say no
    // choice; both must end the preview.
    ASSERT_TRUE(WriteBack(&Editor().Access(), "selectedPreviewPrincipal", QVariant::fromValue(nullptr)));
    EXPECT_FALSE(Editor().Access().IsPreviewActive());
    ASSERT_TRUE(WriteBack(&Editor().Access(), "selectedPreviewPrincipal", principals[0]));
    ASSERT_TRUE(WriteBack(&Editor().Access(), "selectedPreviewPrincipal", QVariant()));
    EXPECT_FALSE(Editor().Access().IsPreviewActive());
    // Bob on, off, Editors on, off: four changes. The refused option added none.
    EXPECT_EQ(active.count(), 4);
}

// A selection change announces every member computed from the selection; a rename and a save announce what they
// change and nothing else twice.
TEST_F(HubEditorAccessTest, AnEditorSelectionAnnouncesItsGroup) {
    OpenWith({});
    const char* const selectionGroup[] = {
        "selectedNode",  "hasSingleSelectionActions", "showMultiSelectHint",      "canDelete",
        "selectionHint", "deleteButtonText",          "selectedCanToggleUploads",
    };
    // QSignalSpy cannot be copied or moved, so the vector holds pointers.
    std::vector<std::unique_ptr<QSignalSpy>> spies;
    for (const char* name : selectionGroup) {
        // The signal is found through the property, as a binding does it, so a property declared
        // with the wrong signal is noticed.
        const QMetaProperty property = Editor().metaObject()->property(Editor().metaObject()->indexOfProperty(name));
        spies.push_back(std::make_unique<QSignalSpy>(&Editor(), property.notifySignal()));
    }
    Editor().SelectSingle(Row("Docs"));
    for (std::size_t i = 0; i < spies.size(); ++i) EXPECT_GE(spies[i]->count(), 1) << selectionGroup[i];

    QSignalSpy unsaved(&Editor(), &HubProjectEditorViewModel::hasUnsavedChangesChanged);
    QSignalSpy canSave(&Editor(), &HubProjectEditorViewModel::canSaveChanged);
    ASSERT_TRUE(WriteBack(&Editor(), "isRenaming", true));
    // An open rename counts as an unsaved change even before a name is committed.
    EXPECT_EQ(unsaved.count(), 1);
    EXPECT_EQ(canSave.count(), 1);
    EXPECT_TRUE(Editor().HasUnsavedChanges());
    ASSERT_TRUE(WriteBack(&Editor(), "isRenaming", true));
    EXPECT_EQ(unsaved.count(), 1);
}

// The panel width follows the mode as a number.
TEST_F(HubEditorAccessTest, ThePanelWidthReadsAsANumberThatFollowsTheMode) {
    OpenWith({}, HubAccessMode::Restrictive);
    EXPECT_EQ(ReadBack(&Editor().Access(), "permissionsPanelWidth"), QVariant(400.0));
    m_dialogs.Answer = true;
    Run(Editor().Access().UsePermissiveMode());
    EXPECT_EQ(ReadBack(&Editor().Access(), "permissionsPanelWidth"), QVariant(320.0));
}

// A tree item's expander and rename entry write back through the row: an expansion is raised before it is
// announced and lists a linked folder; a written name waits for the rename to be committed or cancelled.
TEST_F(HubEditorAccessTest, ATreeRowsExpanderAndNameWrittenBackReachTheEditor) {
    OpenWith({});
    Expand(Row("Projects"));
    HubNodeViewModel* shared = Row("Projects/Shared");
    ASSERT_NE(shared, nullptr);
    std::vector<std::string> order;
    shared->Expanded.Add([&](HubNodeViewModel*) { order.push_back("expanded"); });
    // Writes to the same list as the handler above, so the list records which of the two came
    // first.
    QObject::connect(shared, &HubNodeViewModel::isExpandedChanged, [&] { order.push_back("announced"); });
    ASSERT_TRUE(WriteBack(shared, "isExpanded", true));
    EXPECT_EQ(order, (std::vector<std::string>{"expanded", "announced"}));
    // Expanding starts the listing; the child rows are there only after the editor has settled.
    Settle();
    EXPECT_NE(Row("Projects/Shared/inner"), nullptr);
    EXPECT_NE(Row("Projects/Shared/a.txt"), nullptr);
    ASSERT_TRUE(WriteBack(shared, "isExpanded", false));
    // Closing adds one announcement and no Expanded, so two entries become three.
    EXPECT_EQ(order.size(), 3u);

    HubNodeViewModel* docs = Row("Docs");
    Editor().BeginRename(docs);
    // The row shows the typed text at once while the rename is still open, so cancelling has to
    // bring the old name back.
    ASSERT_TRUE(WriteBack(docs, "name", QStringLiteral("Papers")));
    EXPECT_EQ(ReadBack(docs, "name").toString(), QStringLiteral("Papers"));
    EXPECT_TRUE(Editor().IsRenaming());
    Editor().CancelRename(docs);
    EXPECT_EQ(docs->Name(), QStringLiteral("Docs"));
    Editor().BeginRename(docs);
    // Blanks around the name must be gone after the commit.
    ASSERT_TRUE(WriteBack(docs, "name", QStringLiteral(" Papers ")));
    Editor().CommitRename(docs);
    EXPECT_EQ(docs->Name(), QStringLiteral("Papers"));
    // Row follows names, so the child is now found below the new one.
    EXPECT_NE(Row("Papers/notes.txt"), nullptr);
}

// The tree's list can be replaced: the editor indexes the new rows and announces the list and whether it has any;
// a value that is not a list of tree rows changes nothing.
TEST_F(HubEditorAccessTest, ARootListWrittenInReplacesTheTree) {
    OpenWith({});
    Editor().SelectSingle(Row("Docs"));
    // A QPointer turns null when its object is deleted, which is checked further down.
    QPointer<QObject> previous = Editor().rootNodesModel();
    QSignalSpy lists(&Editor(), &HubProjectEditorViewModel::rootNodesChanged);
    QSignalSpy hasNodes(&Editor(), &HubProjectEditorViewModel::hasNodesChanged);
    // The results are not asserted: what matters is that neither a null nor a foreign object
    // replaces the list.
    WriteBack(&Editor(), "rootNodes", QVariant::fromValue<QObject*>(nullptr));
    WriteBack(&Editor(), "rootNodes", QVariant::fromValue(new QObject(&Editor())));
    EXPECT_EQ(lists.count(), 0);
    EXPECT_EQ(Editor().rootNodesModel(), previous.data());

    // Created without a parent; the editor becomes its parent on the write, and so its owner.
    auto* list = new HubNodeList();
    const Guid id = Guid::NewGuid();
    list->Append(new HubNodeViewModel(id, HubNodeKind::Folder, QStringLiteral("Only"), std::nullopt, std::nullopt,
                                      HubUploadPolicy::Disabled));
    ASSERT_TRUE(WriteBack(&Editor(), "rootNodes", QVariant::fromValue<QObject*>(list)));
    EXPECT_EQ(lists.count(), 1);
    EXPECT_EQ(ReadBack(&Editor(), "rootNodes").value<QObject*>(), list);
    EXPECT_EQ(list->parent(), &Editor());
    EXPECT_EQ(Editor().FindNode(id), list->At(0));
    // The index follows the new list: the old Docs is gone from it, and with it the selection.
    EXPECT_EQ(Editor().FindNode(m_docs), nullptr);
    EXPECT_EQ(Editor().SelectedNode(), nullptr);
    EXPECT_TRUE(Editor().HasNodes());
    // The tree had rows before and after, so the flag did not change.
    EXPECT_EQ(hasNodes.count(), 0);
    // The editor's own list goes once the current event is done.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Deferred deletion runs only from the event loop, so the posted deletions had to be sent by
    // hand before this check.
    EXPECT_TRUE(previous.isNull());

    // An empty list is accepted as a tree; now the flag does change and is announced once.
    ASSERT_TRUE(WriteBack(&Editor(), "rootNodes", QVariant::fromValue<QObject*>(new HubNodeList())));
    EXPECT_FALSE(Editor().HasNodes());
    EXPECT_EQ(hasNodes.count(), 1);
}

}  // namespace
}  // namespace brevantix::hub_project_editor_access_test
