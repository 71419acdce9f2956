// What the editor's rows show of the access rules and of live transfers: the badges of the rules that cover each
// row, the preview of the tree as one member or group, and the marks of rows that transfers touch.
#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "app/viewmodels/hub/hub_project_editor_view_model.hpp"
#include "app/viewmodels/qt_text.hpp"
#include "engine/hub/hub_exceptions.hpp"
#include "engine/hub/hub_monitoring_records.hpp"

namespace brevantix {

namespace {

// The order here is the order of the letters and tip lines on a row. ApplyAclBadgesTo also uses
// each value as an index into an array of three, so a further permission needs a larger array
// there and a case in Letter.
constexpr HubPermission kBadgePermissions[] = {HubPermission::Browse, HubPermission::Download, HubPermission::Upload};
const QString kMidDot = QStringLiteral(" \u00b7 ");

// A list that is not set names nobody.
bool RuleNames(const HubGuidList& list, const Guid& id) {
    return list && std::find(list->begin(), list->end(), id) != list->end();
}

QString Letter(HubPermission permission) {
    switch (permission) {
        case HubPermission::Browse:
            return QStringLiteral("B");
        case HubPermission::Download:
            return QStringLiteral("D");
        case HubPermission::Upload:
            return QStringLiteral("U");
    }
    return {};
}

// A place in the tree: a stored node, or a live path inside a linked folder.
struct Place {
    // The stored node itself or, for a live path, the linked folder's node that the path starts
    // from.
    Guid Id;
    // Relative to that node, with '/' between parts; empty means the node itself.
    std::string Path;
};

// Whether `a` lies at or below `b`, walking up the stored nodes from `a`.
bool AtOrBelow(Place a, const Place& b, const std::unordered_map<Guid, const HubVirtualNode*>& nodes,
               std::uint64_t& steps) {
    // Parent links come from stored data, so a loop among them must end the walk. Meeting a node a
    // second time counts as not below.
    std::unordered_set<Guid> seen;
    for (;;) {
        // Adds up over calls; the caller owns the counter and resets it.
        ++steps;
        // Once the nodes match, the paths alone decide and the walk stops. With b at "docs/a",
        // "docs/a/x.txt" is below it because the character after the prefix is '/', while
        // "docs/ab" is not. An empty b.Path takes in any path of that node.
        if (a.Id == b.Id) {
            return b.Path.empty() || a.Path == b.Path ||
                   (a.Path.size() > b.Path.size() && a.Path.starts_with(b.Path) && a.Path[b.Path.size()] == '/');
        }
        if (!seen.insert(a.Id).second) return false;
        // A node missing from the map ends the walk just like one without a parent.
        const auto found = nodes.find(a.Id);
        if (found == nodes.end() || !found->second->ParentNodeId) return false;
        // A stored node can hang under a live folder of its parent, so the parent's relative path
        // goes along. Without it, a node placed inside "docs" would not count as below the live
        // row "docs".
        a = Place{*found->second->ParentNodeId, found->second->ParentRelativePath.value_or(std::string())};
    }
}

// Gives nothing for a live row without a mount node, as such a row cannot be located.
std::optional<Place> PlaceOf(const HubNodeViewModel& row) {
    if (!row.IsLiveChild()) return Place{row.NodeId(), std::string()};
    if (!row.LiveMountNodeId()) return std::nullopt;
    return Place{*row.LiveMountNodeId(), row.LiveRelativePath().toStdString()};
}

}  // namespace

std::optional<HubAccessDecision> HubProjectEditorViewModel::EvaluateRow(const HubAclEvaluator& evaluator,
                                                                        const HubNodeViewModel& row,
                                                                        HubPermission permission) const {
    // Stored rows are judged by node id, live rows by mount node and relative path. An empty
    // result means the question could not be put for this row; callers treat that as no covering
    // rule, or as not allowed.
    if (!row.IsLiveChild()) return evaluator.EvaluateStoredCore(row.NodeId(), permission);
    if (!row.LiveMountNodeId()) return std::nullopt;
    try {
        return evaluator.EvaluateLiveCore(*row.LiveMountNodeId(), row.LiveRelativePath().toStdString(), permission);
    } catch (const HubValidationException&) {
        // A name on disk that no rule can address: nothing covers it.
        return std::nullopt;
    }
}

QString HubProjectEditorViewModel::DescribeAclAudience(const HubAclRule& rule) const {
    if (rule.Audience == HubAclAudience::Everyone) return QStringLiteral("everyone");
    QStringList names;
    // Names are looked up among the current members and groups, so ids in the rule that match
    // neither leave no trace in the text. Members come first, then groups, each in list order, as
    // in "selected: ann, Editors (group)".
    for (const HubMember& member : m_members) {
        if (RuleNames(rule.MemberIds, member.MemberId)) names.push_back(ToQString(member.EnteredEmail.value_or("")));
    }
    for (const HubGroup& group : m_groups) {
        if (RuleNames(rule.GroupIds, group.GroupId)) {
            names.push_back(ToQString(group.Name.value_or("")) + QStringLiteral(" (group)"));
        }
    }
    if (rule.Audience == HubAclAudience::Selected && names.isEmpty()) {
        // A Selected rule whose subjects are all gone stays and grants nobody.
        return QStringLiteral("Nobody");
    }
    const QString who = names.isEmpty() ? QStringLiteral("no one selected") : names.join(QStringLiteral(", "));
    return (rule.Audience == HubAclAudience::EveryoneExcept ? QStringLiteral("everyone except ")
                                                            : QStringLiteral("selected: ")) +
           who;
}

void HubProjectEditorViewModel::ClearAclMarks(HubNodeViewModel* row) {
    row->SetIsUploadTarget(false);
    row->SetShowUploadIcon(false);
    row->SetUploadIconTip(QString());
    row->SetAccessBadge(QString());
    row->SetAccessBadgeTip(QString());
}

void HubProjectEditorViewModel::ApplyAclBadges(bool indexIsComplete) {
    // The shortcut relies on the caller's word that m_index holds all rows. Otherwise the tree
    // itself is walked, since a row missing from the index would keep an old badge.
    if (indexIsComplete && m_aclRules.empty()) {
        // No rule covers anything; the index holds the same rows as the tree without walking it.
        for (const auto& [id, row] : m_index) ClearAclMarks(row);
    } else {
        ApplyAclBadgesTo(CollectNodes(*m_rootNodes));
    }
    // The preview depends on the same rules, so it is worked out again after them. Without a
    // preview or leftover marks this returns at once.
    ApplyPreview();
}

void HubProjectEditorViewModel::ApplyAclBadgesTo(const std::vector<HubNodeViewModel*>& rows) {
    // Only the deciding rule is read, so the caller's identity does not matter. Without rules no row has one.
    std::optional<HubAclEvaluator> evaluator;
    // Built once for the whole batch of rows; an empty evaluator below stands for a project
    // without rules.
    if (!m_aclRules.empty()) evaluator.emplace(BuildAclSnapshot(), Guid());
    const bool permissive = IsPermissive();
    for (HubNodeViewModel* row : rows) {
        if (row->IsPlaceholder()) continue;
        if (!evaluator) {
            ClearAclMarks(row);
            continue;
        }
        // The deciding rule per permission, indexed by the enum value. A slot stays empty when the
        // row cannot be evaluated or the decision names no source rule.
        std::optional<HubAclRule> covering[3];
        for (const HubPermission permission : kBadgePermissions) {
            if (!evaluator) break;
            if (std::optional<HubAccessDecision> decision = EvaluateRow(*evaluator, *row, permission)) {
                covering[static_cast<int>(permission)] = std::move(decision->SourceRule);
            }
        }
        const std::optional<HubAclRule>& upload = covering[static_cast<int>(HubPermission::Upload)];
        // The target mark needs an Upload rule open to everyone; the icon below appears for any
        // audience, but only in permissive mode.
        row->SetIsUploadTarget(row->IsRealFolder() && upload && upload->Audience == HubAclAudience::Everyone);
        const bool icon = permissive && row->IsRealFolder() && upload;
        row->SetShowUploadIcon(icon);
        row->SetUploadIconTip(icon ? QStringLiteral("Upload permission: ") + DescribeAclAudience(*upload) : QString());
        // Permissive mode shows no letters. They are cleared rather than skipped, because the row
        // may still carry a badge from before the mode changed.
        if (permissive) {
            row->SetAccessBadge(QString());
            row->SetAccessBadgeTip(QString());
            continue;
        }
        // The target a rule would have if it were set on this very row, used below to tell own
        // rules from inherited ones. A live row without a mount node lands in the else branch, but
        // EvaluateRow found no rule for it, so that target is never looked up.
        const std::optional<Place> place = PlaceOf(*row);
        HubAclTarget own;
        if (place && row->IsLiveChild()) {
            own = HubAclTarget{HubAclTargetKind::LivePath, std::nullopt, place->Id, place->Path};
        } else {
            own = HubAclTarget{HubAclTargetKind::StoredNode, row->NodeId(), std::nullopt, std::nullopt};
        }
        QStringList letters;
        QStringList lines;
        for (const HubPermission permission : kBadgePermissions) {
            const std::optional<HubAclRule>& rule = covering[static_cast<int>(permission)];
            if (!rule) continue;
            const bool recursive = rule->Scope == HubAclScope::Recursive;
            // A recursive Browse rule and a non-recursive Upload rule give "B*  U".
            letters.push_back(Letter(permission) + (recursive ? QStringLiteral("*") : QString()));
            // Having a rule of its own is not enough for "This item": it must also be the rule
            // that decided. Comparing rule ids keeps a row from claiming a decision that came from
            // elsewhere.
            const HubAclRule* exact = FindExactRule(own, permission);
            const QString origin =
                exact && exact->RuleId == rule->RuleId ? QStringLiteral("This item") : QStringLiteral("Inherited");
            lines.push_back(
                origin + QStringLiteral(": ") + PermissionName(permission) + kMidDot +
                (recursive ? QStringLiteral("this item and descendants") : QStringLiteral("this item only")) + kMidDot +
                DescribeAclAudience(*rule));
        }
        row->SetAccessBadge(letters.join(QStringLiteral("  ")));
        // The legend is added only when there is at least one line to explain, so uncovered rows
        // get no tip.
        row->SetAccessBadgeTip(lines.isEmpty()
                                   ? QString()
                                   : QStringLiteral("B = Browse") + kMidDot + QStringLiteral("D = Download") + kMidDot +
                                         QStringLiteral("U = Upload") + kMidDot +
                                         QStringLiteral("* = includes descendants\n") + lines.join(QLatin1Char('\n')));
    }
}

// --- Preview

void HubProjectEditorViewModel::RebuildPreviewPrincipals() {
    // Copied before the list is rebuilt, so that the choice can be found again afterwards.
    const std::optional<HubAclPrincipalOption> remembered = m_previewPrincipal;
    m_previewPrincipals.clear();
    const auto byName = [](const HubAclPrincipalOption& a, const HubAclPrincipalOption& b) {
        return a.Name.compare(b.Name, Qt::CaseInsensitive) < 0;
    };
    std::vector<HubAclPrincipalOption> groups;
    for (const HubGroup& group : m_groups) groups.push_back({group.GroupId, ToQString(group.Name.value_or("")), true});
    // Groups and members are sorted apart and then joined, which keeps groups first. The stable
    // sort leaves names that differ only in case in their original order.
    std::stable_sort(groups.begin(), groups.end(), byName);
    std::vector<HubAclPrincipalOption> members;
    for (const HubMember& member : m_members) {
        members.push_back({member.MemberId, ToQString(member.EnteredEmail.value_or("")), false});
    }
    std::stable_sort(members.begin(), members.end(), byName);
    m_previewPrincipals = std::move(groups);
    m_previewPrincipals.insert(m_previewPrincipals.end(), members.begin(), members.end());
    Notify(&HubProjectEditorViewModel::previewPrincipalsChanged);
    std::optional<HubAclPrincipalOption> again;
    if (remembered) {
        for (const HubAclPrincipalOption& option : m_previewPrincipals) {
            // Matched by id and kind, not by name, so a rename does not end the preview.
            if (option.Id == remembered->Id && option.IsGroup == remembered->IsGroup) {
                again = option;
                break;
            }
        }
    }
    // Also covers the case where nothing was selected, as both are then empty.
    if (again == remembered) return;
    // The previewed member or group is gone. m_previewPrincipal still holds the old choice here,
    // so the setter sees a change and takes the marks off the rows.
    if (!again) {
        SetSelectedPreviewPrincipal(std::nullopt);
        return;
    }
    // The same principal under a new name: the preview stays as it is.
    m_previewPrincipal = std::move(again);
    Notify(&HubProjectEditorViewModel::selectedPreviewPrincipalChanged);
    Notify(&HubProjectEditorViewModel::previewBannerTextChanged);
}

QVariantList HubProjectEditorViewModel::previewPrincipalsList() const {
    QVariantList list;
    list.reserve(static_cast<qsizetype>(m_previewPrincipals.size()));
    for (const HubAclPrincipalOption& option : m_previewPrincipals) list.push_back(QVariant::fromValue(option));
    return list;
}

QVariant HubProjectEditorViewModel::selectedPreviewPrincipalValue() const {
    return m_previewPrincipal ? QVariant::fromValue(*m_previewPrincipal) : QVariant();
}

void HubProjectEditorViewModel::setSelectedPreviewPrincipalValue(const QVariant& value) {
    if (!value.isValid() || value.isNull()) {
        SetSelectedPreviewPrincipal(std::nullopt);
        return;
    }
    if (value.metaType() == QMetaType::fromType<HubAclPrincipalOption>()) {
        const auto option = value.value<HubAclPrincipalOption>();
        // Only an option equal to one in the current list is accepted; a stale copy with an old
        // name, for instance, is refused.
        if (std::find(m_previewPrincipals.begin(), m_previewPrincipals.end(), option) != m_previewPrincipals.end()) {
            SetSelectedPreviewPrincipal(option);
            return;
        }
    }
    // The refused value changes nothing, but the signal makes a bound control read the real
    // selection again instead of keeping what it tried to set.
    Notify(&HubProjectEditorViewModel::selectedPreviewPrincipalChanged);
}

QString HubProjectEditorViewModel::PreviewBannerText() const {
    return m_previewPrincipal ? QStringLiteral("Viewing the project as ") + m_previewPrincipal->Label() : QString();
}

void HubProjectEditorViewModel::SetSelectedPreviewPrincipal(std::optional<HubAclPrincipalOption> value) {
    if (m_previewPrincipal == value) return;
    // Lives until the function returns, so the collapsing here and the visibility changes in
    // ApplyPreview fall into one batch.
    const HubTreeRowsBatch<HubNodeViewModel> batch(m_treeRows);
    // Starting or switching a preview collapses the tree; ending one leaves the expansion as it
    // is.
    if (value) {
        for (HubNodeViewModel* row : CollectNodes(*m_rootNodes)) row->SetIsExpanded(false);
    }
    // Must be set before the signals and ApplyPreview, which read it.
    m_previewPrincipal = std::move(value);
    Notify(&HubProjectEditorViewModel::selectedPreviewPrincipalChanged);
    Notify(&HubProjectEditorViewModel::isPreviewActiveChanged);
    Notify(&HubProjectEditorViewModel::previewBannerTextChanged);
    ApplyPreview();
}

bool HubProjectEditorViewModel::IsPermissionAllowed(const HubAclEvaluator& evaluator, const HubNodeViewModel& row,
                                                    HubPermission permission) const {
    // A row that cannot be evaluated counts as not allowed. Browse gets a second chance through
    // Download; other permissions stand on their own decision.
    const std::optional<HubAccessDecision> decision = EvaluateRow(evaluator, row, permission);
    if (!decision) return false;
    if (decision->Allowed || permission != HubPermission::Browse) return decision->Allowed;
    // What may be downloaded may also be seen.
    const std::optional<HubAccessDecision> download = EvaluateRow(evaluator, row, HubPermission::Download);
    return download && download->Allowed;
}

bool HubProjectEditorViewModel::IsNodeExposed(const HubAclEvaluator& evaluator, const HubNodeViewModel& row) const {
    if (row.IsLiveChild() && !row.LiveMountNodeId()) return false;
    // Upload alone is enough to show a row, even when its contents may not be browsed.
    if (IsPermissionAllowed(evaluator, row, HubPermission::Browse) ||
        IsPermissionAllowed(evaluator, row, HubPermission::Upload)) {
        return true;
    }
    if (!row.IsRealFolder()) return false;
    // A linked folder (or a live folder in one) is visible when something deeper inside it is granted, even before
    // its children are listed.
    const std::optional<Place> place = PlaceOf(row);
    if (!place) return false;
    // The trailing slash limits the match to what lies inside: "docs/" matches "docs/x" but not
    // "docs2/x". For the linked folder itself the prefix is empty, so all live paths under its
    // mount qualify.
    const std::string prefix = place->Path.empty() ? std::string() : place->Path + "/";
    for (const HubAclRule& rule : *evaluator.Snapshot().AclRules) {
        if (rule.TargetKind != HubAclTargetKind::LivePath || rule.MountNodeId != place->Id || !rule.RelativePath ||
            rule.RelativePath->empty() || !rule.RelativePath->starts_with(prefix)) {
            continue;
        }
        try {
            // That a rule exists does not mean it grants this principal anything, so the evaluator
            // is asked at the rule's own path.
            const HubAccessDecision decision =
                evaluator.EvaluateLiveCore(place->Id, *rule.RelativePath, rule.Permission);
            if (decision.Allowed) return true;
            // The same fallback as in IsPermissionAllowed: a path whose Browse is refused still
            // shows if it may be downloaded.
            if (rule.Permission == HubPermission::Browse &&
                evaluator.EvaluateLiveCore(place->Id, *rule.RelativePath, HubPermission::Download).Allowed) {
                return true;
            }
        } catch (const HubValidationException&) {
            // A rule with a path no item can have reaches nothing.
        }
    }
    return false;
}

void HubProjectEditorViewModel::ApplyPreview() {
    // Without a principal every row only loses what a preview hid or blocked, and rows made since never had it.
    if (!m_previewPrincipal && !m_previewMarksShown) return;
    // Stays true while a preview runs, so the first call after it ends still makes one clearing
    // pass; later calls return early.
    m_previewMarksShown = m_previewPrincipal.has_value();
    const std::vector<HubNodeViewModel*> rows = CollectNodes(*m_rootNodes);
    if (!m_previewPrincipal) {
        for (HubNodeViewModel* row : rows) {
            if (row->IsPlaceholder()) continue;
            row->SetIsPreviewVisible(true);
            row->SetIsPreviewDownloadBlocked(false);
        }
        return;
    }
    HubProjectSnapshot snapshot = BuildAclSnapshot();
    // A group is evaluated as a principal of its own, a member through the ordinary constructor.
    // The snapshot is moved in either way and must not be used afterwards.
    const HubAclEvaluator evaluator = m_previewPrincipal->IsGroup
                                          ? HubAclEvaluator::ForGroup(std::move(snapshot), m_previewPrincipal->Id)
                                          : HubAclEvaluator(std::move(snapshot), m_previewPrincipal->Id);
    std::unordered_set<Guid> exposed;
    // Children first: a row is exposed when it is itself or when anything below it is.
    const std::function<bool(HubNodeViewModel*)> visit = [&](HubNodeViewModel* row) {
        bool any = false;
        // The loop does not stop at the first exposed child, because each child's visit also
        // records that child and its descendants. Stopping early would hide its exposed siblings.
        for (int i = 0; i < row->ChildCount(); ++i) {
            HubNodeViewModel* child = row->ChildRows()->At(i);
            if (!child->IsPlaceholder() && visit(child)) any = true;
        }
        // An exposed child exposes its parents up to the root, even those the principal has no
        // right to, so that the child can be reached.
        if (any || IsNodeExposed(evaluator, *row)) {
            exposed.insert(row->NodeId());
            return true;
        }
        return false;
    };
    for (int i = 0; i < m_rootNodes->count(); ++i) visit(m_rootNodes->At(i));
    for (HubNodeViewModel* row : rows) {
        if (row->IsPlaceholder()) continue;
        const bool visible = exposed.contains(row->NodeId());
        row->SetIsPreviewVisible(visible);
        // Hidden rows and folders are never marked as blocked; the mark is for files that can be
        // seen but not downloaded.
        row->SetIsPreviewDownloadBlocked(visible && row->Kind() == HubNodeKind::File &&
                                         !IsPermissionAllowed(evaluator, *row, HubPermission::Download));
    }
}

// --- Transfer activity

void HubProjectEditorViewModel::UpdateTransferActivity(std::vector<HubServerTransferInfo> transfers) {
    // Kept as a member, so the last known transfers remain available after this call.
    m_lastTransfers = std::move(transfers);
    m_transferMarkSteps = 0;
    // Without transfers every row only loses what it showed, and rows made since never showed any.
    const bool any = !m_lastTransfers.empty();
    if (!any && !m_transferMarksShown) return;
    m_transferMarksShown = any;
    // Lets AtOrBelow find a parent by id instead of searching the node list at each step up. It
    // stays empty when there are no transfers.
    std::unordered_map<Guid, const HubVirtualNode*> nodes;
    if (any) {
        for (const HubVirtualNode& node : m_tree.Nodes()) nodes.emplace(node.NodeId, &node);
    }
    for (HubNodeViewModel* row : CollectNodes(*m_rootNodes)) {
        // Rows without a place, and all rows when no transfers are left, keep this list empty and
        // so lose their earlier marks below.
        std::vector<Guid> ids;
        const std::optional<Place> place = any ? PlaceOf(*row) : std::nullopt;
        if (place) {
            for (const HubServerTransferInfo& transfer : m_lastTransfers) {
                if (transfer.ProjectId != m_project.ProjectId || !transfer.Nodes) continue;
                // A transfer listed more than once is recorded once per row.
                if (std::find(ids.begin(), ids.end(), transfer.TransferId) != ids.end()) continue;
                const bool download = transfer.Direction == HubTransferDirection::Download;
                // A row is touched when a transferred item lies at or below it, so folders show
                // activity within them. A download also touches the rows below its item:
                // downloading folder A marks A, its parents and its contents, while an upload
                // naming A marks A and its parents only.
                const bool touches =
                    std::any_of(transfer.Nodes->begin(), transfer.Nodes->end(), [&](const HubTransferNodeRef& ref) {
                        const Place at{ref.NodeId, ref.RelativePath.value_or(std::string())};
                        return AtOrBelow(at, *place, nodes, m_transferMarkSteps) ||
                               (download && AtOrBelow(*place, at, nodes, m_transferMarkSteps));
                    });
                if (touches) ids.push_back(transfer.TransferId);
            }
        }
        // Rows whose list is unchanged are left alone, so repeated updates do not set the same
        // activity again.
        if (ids != row->ActiveTransferIds()) row->SetTransferActivity(std::move(ids));
    }
}

void HubProjectEditorViewModel::ShowTransferActivity(HubNodeViewModel* row) {
    // Does nothing for a null row, a row without activity or when no handler is set.
    if (row && row->HasTransferActivity() && ShowTransferActivityHandler) ShowTransferActivityHandler(row);
}

}  // namespace brevantix
