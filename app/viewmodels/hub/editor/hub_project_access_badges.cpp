// HubProjectAccessViewModel: what the editor's rows show of the access rules and of live transfers: the badges of
// the rules that cover each row, the preview of the tree as one member or group, and the marks of rows that
// transfers touch.
#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "app/viewmodels/hub/editor/hub_project_access_host.hpp"
#include "app/viewmodels/hub/editor/hub_project_access_view_model.hpp"
#include "app/viewmodels/hub/editor/hub_project_editor_view_model.hpp"
#include "app/viewmodels/qt_text.hpp"
#include "engine/hub/hub_exceptions.hpp"
#include "engine/hub/hub_monitoring_records.hpp"

namespace brevantix {

namespace {

constexpr HubPermission kBadgePermissions[] = {HubPermission::Browse, HubPermission::Download, HubPermission::Upload};
const QString kMidDot = QStringLiteral(" \u00b7 ");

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

// A place in the tree: a stored node, or a live path inside a linked folder. The path views a string that
// outlives every use of the place: a transfer's reference, a stored node's parent path or a row's path.
struct Place {
    Guid Id;
    std::string_view Path;
    bool operator==(const Place&) const = default;
};

struct PlaceHash {
    std::size_t operator()(const Place& place) const noexcept {
        return std::hash<Guid>()(place.Id) ^ (std::hash<std::string_view>()(place.Path) * 0x9e3779b97f4a7c15ULL);
    }
};

using StoredNodes = boost::unordered_flat_map<Guid, const HubVirtualNode*, std::hash<Guid>>;
using SeenIds = boost::unordered_flat_set<Guid, std::hash<Guid>>;
// For each place, the indexes (ascending) of the transfers with a reference at or below it, and of the downloads
// with a reference at it.
struct PlaceTransfers {
    boost::container::small_vector<std::uint32_t, 2> Reached;
    boost::container::small_vector<std::uint32_t, 2> Downloaded;
};
using PlaceIndex = boost::unordered_flat_map<Place, PlaceTransfers, PlaceHash>;

// Calls `visit(id, path)` for every place a walk up from `at` meets: `at` itself, then each stored parent with
// the path the child has in it, until an id is not a stored node, has no parent, or repeats. A place lies at or
// below another exactly when this walk meets the other's id with a path that equals the other's path, lies
// inside it, or when the other's path is empty.
template <class Visit>
void WalkUp(Place at, const StoredNodes& nodes, SeenIds& seen, std::uint64_t& steps, Visit&& visit) {
    seen.clear();
    for (;;) {
        if (!seen.insert(at.Id).second) return;
        ++steps;
        visit(at.Id, at.Path);
        const auto found = nodes.find(at.Id);
        if (found == nodes.end() || !found->second->ParentNodeId) return;
        const std::optional<std::string>& parentPath = found->second->ParentRelativePath;
        at = Place{*found->second->ParentNodeId, parentPath ? std::string_view(*parentPath) : std::string_view()};
    }
}

// Calls `visit(place)` for every place that (id, path) lies at or in: the same id with the empty path, with each
// leading part of the path that ends before a "/", and with the whole path.
template <class Visit>
void ForEachContainer(const Guid& id, std::string_view path, Visit&& visit) {
    visit(Place{id, std::string_view()});
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
        if (slash == 0) continue;
        visit(Place{id, path.substr(0, slash)});
    }
    if (path.empty()) return;
    visit(Place{id, path});
}

// The folder part of a path: what lies before its last "/", empty without one or with only a leading one. A
// path's containers are its folder part's and the path itself.
std::string_view FolderOf(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos || slash == 0 ? std::string_view() : path.substr(0, slash);
}

void NoteTransfer(boost::container::small_vector<std::uint32_t, 2>& list, std::uint32_t transfer) {
    if (list.empty() || list.back() != transfer) list.push_back(transfer);
}

// The place views the row's path: it lasts as long as the row keeps it.
std::optional<Place> PlaceOf(const HubNodeViewModel& row) {
    if (!row.IsLiveChild()) return Place{row.NodeId(), std::string_view()};
    if (!row.LiveMountNodeId()) return std::nullopt;
    return Place{*row.LiveMountNodeId(), row.LiveRelativePathUtf8()};
}

}  // namespace

std::optional<HubAccessDecision> HubProjectAccessViewModel::EvaluateRow(const HubAclEvaluator& evaluator,
                                                                        const HubNodeViewModel& row,
                                                                        HubPermission permission) const {
    if (!row.IsLiveChild()) return evaluator.EvaluateStoredCore(row.NodeId(), permission);
    if (!row.LiveMountNodeId()) return std::nullopt;
    try {
        return evaluator.EvaluateLiveCore(*row.LiveMountNodeId(), row.LiveRelativePathUtf8(), permission);
    } catch (const HubValidationException&) {
        // A name on disk that no rule can address: nothing covers it.
        return std::nullopt;
    }
}

QString HubProjectAccessViewModel::DescribeAclAudience(const HubAclRule& rule) const {
    if (rule.Audience == HubAclAudience::Everyone) return QStringLiteral("everyone");
    QStringList names;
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

void HubProjectAccessViewModel::ClearAclMarks(HubNodeViewModel* row) {
    row->SetIsUploadTarget(false);
    row->SetShowUploadIcon(false);
    row->SetUploadIconTip(QString());
    row->SetAccessBadge(QString());
    row->SetAccessBadgeTip(QString());
}

void HubProjectAccessViewModel::ApplyAclBadges(bool indexIsComplete) {
    if (indexIsComplete && m_aclRules.empty()) {
        // No rule covers anything; the index holds the same rows as the tree without walking it.
        for (const auto& [id, row] : m_host.NodeIndex()) ClearAclMarks(row);
    } else {
        ApplyAclBadgesTo(HubProjectEditorViewModel::CollectNodes(m_host.RootNodes()));
    }
    ApplyPreview();
}

void HubProjectAccessViewModel::ApplyAclBadgesTo(const std::vector<HubNodeViewModel*>& rows) {
    // Only the deciding rule is read, so the caller's identity does not matter. Without rules no row has one.
    std::optional<HubAclEvaluator> evaluator;
    if (!m_aclRules.empty()) evaluator.emplace(BuildAclSnapshot(), Guid());
    const bool permissive = IsPermissive();
    for (HubNodeViewModel* row : rows) {
        if (row->IsPlaceholder()) continue;
        if (!evaluator) {
            ClearAclMarks(row);
            continue;
        }
        std::optional<HubAclRule> covering[3];
        for (const HubPermission permission : kBadgePermissions) {
            if (!evaluator) break;
            if (std::optional<HubAccessDecision> decision = EvaluateRow(*evaluator, *row, permission)) {
                covering[static_cast<int>(permission)] = std::move(decision->SourceRule);
            }
        }
        const std::optional<HubAclRule>& upload = covering[static_cast<int>(HubPermission::Upload)];
        row->SetIsUploadTarget(row->IsRealFolder() && upload && upload->Audience == HubAclAudience::Everyone);
        const bool icon = permissive && row->IsRealFolder() && upload;
        row->SetShowUploadIcon(icon);
        row->SetUploadIconTip(icon ? QStringLiteral("Upload permission: ") + DescribeAclAudience(*upload) : QString());
        if (permissive) {
            row->SetAccessBadge(QString());
            row->SetAccessBadgeTip(QString());
            continue;
        }
        const std::optional<Place> place = PlaceOf(*row);
        HubAclTarget own;
        if (place && row->IsLiveChild()) {
            own = HubAclTarget{HubAclTargetKind::LivePath, std::nullopt, place->Id, std::string(place->Path)};
        } else {
            own = HubAclTarget{HubAclTargetKind::StoredNode, row->NodeId(), std::nullopt, std::nullopt};
        }
        QStringList letters;
        QStringList lines;
        for (const HubPermission permission : kBadgePermissions) {
            const std::optional<HubAclRule>& rule = covering[static_cast<int>(permission)];
            if (!rule) continue;
            const bool recursive = rule->Scope == HubAclScope::Recursive;
            letters.push_back(Letter(permission) + (recursive ? QStringLiteral("*") : QString()));
            const HubAclRule* exact = FindExactRule(own, permission);
            const QString origin =
                exact && exact->RuleId == rule->RuleId ? QStringLiteral("This item") : QStringLiteral("Inherited");
            lines.push_back(
                origin + QStringLiteral(": ") + PermissionName(permission) + kMidDot +
                (recursive ? QStringLiteral("this item and descendants") : QStringLiteral("this item only")) + kMidDot +
                DescribeAclAudience(*rule));
        }
        row->SetAccessBadge(letters.join(QStringLiteral("  ")));
        row->SetAccessBadgeTip(lines.isEmpty()
                                   ? QString()
                                   : QStringLiteral("B = Browse") + kMidDot + QStringLiteral("D = Download") + kMidDot +
                                         QStringLiteral("U = Upload") + kMidDot +
                                         QStringLiteral("* = includes descendants\n") + lines.join(QLatin1Char('\n')));
    }
}

// --- Preview

void HubProjectAccessViewModel::RebuildPreviewPrincipals() {
    const std::optional<HubAclPrincipalOption> remembered = m_previewPrincipal;
    m_previewPrincipals.clear();
    const auto byName = [](const HubAclPrincipalOption& a, const HubAclPrincipalOption& b) {
        return a.Name.compare(b.Name, Qt::CaseInsensitive) < 0;
    };
    std::vector<HubAclPrincipalOption> groups;
    for (const HubGroup& group : m_groups) groups.push_back({group.GroupId, ToQString(group.Name.value_or("")), true});
    std::stable_sort(groups.begin(), groups.end(), byName);
    std::vector<HubAclPrincipalOption> members;
    for (const HubMember& member : m_members) {
        members.push_back({member.MemberId, ToQString(member.EnteredEmail.value_or("")), false});
    }
    std::stable_sort(members.begin(), members.end(), byName);
    m_previewPrincipals = std::move(groups);
    m_previewPrincipals.insert(m_previewPrincipals.end(), members.begin(), members.end());
    Notify(&HubProjectAccessViewModel::previewPrincipalsChanged);
    std::optional<HubAclPrincipalOption> again;
    if (remembered) {
        for (const HubAclPrincipalOption& option : m_previewPrincipals) {
            if (option.Id == remembered->Id && option.IsGroup == remembered->IsGroup) {
                again = option;
                break;
            }
        }
    }
    if (again == remembered) return;
    if (!again) {
        SetSelectedPreviewPrincipal(std::nullopt);
        return;
    }
    // The same principal under a new name: the preview stays as it is.
    m_previewPrincipal = std::move(again);
    Notify(&HubProjectAccessViewModel::selectedPreviewPrincipalChanged);
    Notify(&HubProjectAccessViewModel::previewBannerTextChanged);
}

QVariantList HubProjectAccessViewModel::previewPrincipalsList() const {
    QVariantList list;
    list.reserve(static_cast<qsizetype>(m_previewPrincipals.size()));
    for (const HubAclPrincipalOption& option : m_previewPrincipals) list.push_back(QVariant::fromValue(option));
    return list;
}

QVariant HubProjectAccessViewModel::selectedPreviewPrincipalValue() const {
    return m_previewPrincipal ? QVariant::fromValue(*m_previewPrincipal) : QVariant();
}

void HubProjectAccessViewModel::setSelectedPreviewPrincipalValue(const QVariant& value) {
    if (!value.isValid() || value.isNull()) {
        SetSelectedPreviewPrincipal(std::nullopt);
        return;
    }
    if (value.metaType() == QMetaType::fromType<HubAclPrincipalOption>()) {
        const auto option = value.value<HubAclPrincipalOption>();
        if (std::find(m_previewPrincipals.begin(), m_previewPrincipals.end(), option) != m_previewPrincipals.end()) {
            SetSelectedPreviewPrincipal(option);
            return;
        }
    }
    Notify(&HubProjectAccessViewModel::selectedPreviewPrincipalChanged);
}

QString HubProjectAccessViewModel::PreviewBannerText() const {
    return m_previewPrincipal ? QStringLiteral("Viewing the project as ") + m_previewPrincipal->Label() : QString();
}

void HubProjectAccessViewModel::SetSelectedPreviewPrincipal(std::optional<HubAclPrincipalOption> value) {
    if (m_previewPrincipal == value) return;
    const HubTreeRowsBatch<HubNodeViewModel> batch(m_host.TreeRows());
    if (value) {
        for (HubNodeViewModel* row : HubProjectEditorViewModel::CollectNodes(m_host.RootNodes()))
            row->SetIsExpanded(false);
    }
    m_previewPrincipal = std::move(value);
    Notify(&HubProjectAccessViewModel::selectedPreviewPrincipalChanged);
    Notify(&HubProjectAccessViewModel::isPreviewActiveChanged);
    Notify(&HubProjectAccessViewModel::previewBannerTextChanged);
    ApplyPreview();
}

bool HubProjectAccessViewModel::IsPermissionAllowed(const HubAclEvaluator& evaluator, const HubNodeViewModel& row,
                                                    HubPermission permission) const {
    const std::optional<HubAccessDecision> decision = EvaluateRow(evaluator, row, permission);
    if (!decision) return false;
    if (decision->Allowed || permission != HubPermission::Browse) return decision->Allowed;
    // What may be downloaded may also be seen.
    const std::optional<HubAccessDecision> download = EvaluateRow(evaluator, row, HubPermission::Download);
    return download && download->Allowed;
}

bool HubProjectAccessViewModel::IsNodeExposed(const HubAclEvaluator& evaluator, const HubNodeViewModel& row) const {
    if (row.IsLiveChild() && !row.LiveMountNodeId()) return false;
    if (IsPermissionAllowed(evaluator, row, HubPermission::Browse) ||
        IsPermissionAllowed(evaluator, row, HubPermission::Upload)) {
        return true;
    }
    if (!row.IsRealFolder()) return false;
    // A linked folder (or a live folder in one) is visible when something deeper inside it is granted, even before
    // its children are listed.
    const std::optional<Place> place = PlaceOf(row);
    if (!place) return false;
    const std::string prefix = place->Path.empty() ? std::string() : std::string(place->Path) + "/";
    for (const HubAclRule& rule : *evaluator.Snapshot().AclRules) {
        if (rule.TargetKind != HubAclTargetKind::LivePath || rule.MountNodeId != place->Id || !rule.RelativePath ||
            rule.RelativePath->empty() || !rule.RelativePath->starts_with(prefix)) {
            continue;
        }
        try {
            const HubAccessDecision decision =
                evaluator.EvaluateLiveCore(place->Id, *rule.RelativePath, rule.Permission);
            if (decision.Allowed) return true;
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

void HubProjectAccessViewModel::ApplyPreview() {
    // Without a principal every row only loses what a preview hid or blocked, and rows made since never had it.
    if (!m_previewPrincipal && !m_previewMarksShown) return;
    m_previewMarksShown = m_previewPrincipal.has_value();
    const std::vector<HubNodeViewModel*> rows = HubProjectEditorViewModel::CollectNodes(m_host.RootNodes());
    if (!m_previewPrincipal) {
        for (HubNodeViewModel* row : rows) {
            if (row->IsPlaceholder()) continue;
            row->SetIsPreviewVisible(true);
            row->SetIsPreviewDownloadBlocked(false);
        }
        return;
    }
    HubProjectSnapshot snapshot = BuildAclSnapshot();
    const HubAclEvaluator evaluator = m_previewPrincipal->IsGroup
                                          ? HubAclEvaluator::ForGroup(std::move(snapshot), m_previewPrincipal->Id)
                                          : HubAclEvaluator(std::move(snapshot), m_previewPrincipal->Id);
    std::unordered_set<Guid> exposed;
    // Children first: a row is exposed when it is itself or when anything below it is.
    const std::function<bool(HubNodeViewModel*)> visit = [&](HubNodeViewModel* row) {
        bool any = false;
        for (int i = 0; i < row->ChildCount(); ++i) {
            HubNodeViewModel* child = row->ChildRows()->At(i);
            if (!child->IsPlaceholder() && visit(child)) any = true;
        }
        if (any || IsNodeExposed(evaluator, *row)) {
            exposed.insert(row->NodeId());
            return true;
        }
        return false;
    };
    for (int i = 0; i < m_host.RootNodes().count(); ++i) visit(m_host.RootNodes().At(i));
    for (HubNodeViewModel* row : rows) {
        if (row->IsPlaceholder()) continue;
        const bool visible = exposed.contains(row->NodeId());
        row->SetIsPreviewVisible(visible);
        row->SetIsPreviewDownloadBlocked(visible && row->Kind() == HubNodeKind::File &&
                                         !IsPermissionAllowed(evaluator, *row, HubPermission::Download));
    }
}

// --- Transfer activity

namespace {

bool SameNodes(const std::shared_ptr<const std::vector<HubTransferNodeRef>>& a,
               const std::shared_ptr<const std::vector<HubTransferNodeRef>>& b) {
    return a == b || (a && b && *a == *b);
}

}  // namespace

void HubProjectAccessViewModel::UpdateTransferActivity(std::vector<HubServerTransferInfo> transfers) {
    // What the marks read of the transfers; a snapshot that only moved bytes or states leaves it as it was.
    std::vector<TransferMarkSource> sources;
    for (const HubServerTransferInfo& transfer : transfers) {
        if (transfer.ProjectId != m_host.Project().ProjectId || !transfer.Nodes) continue;
        sources.push_back({transfer.TransferId, transfer.Direction == HubTransferDirection::Download, transfer.Nodes});
    }
    m_lastTransfers = std::move(transfers);
    const bool sameSources =
        m_transferMarkSources && std::equal(sources.begin(), sources.end(), m_transferMarkSources->begin(),
                                            m_transferMarkSources->end(), [](const auto& a, const auto& b) {
                                                return a.TransferId == b.TransferId && a.Download == b.Download &&
                                                       SameNodes(a.Nodes, b.Nodes);
                                            });
    if (sameSources && TransferMarkRowsUnchanged()) {
        m_transferMarkSteps = 0;
        return;
    }
    ApplyTransferActivity();
}

bool HubProjectAccessViewModel::TransferMarkRowsUnchanged() const {
    std::size_t at = 0;
    bool same = true;
    std::vector<std::pair<const HubNodeList*, int>> stack{{&m_host.RootNodes(), 0}};
    while (same && !stack.empty()) {
        auto& [list, next] = stack.back();
        if (next >= list->count()) {
            stack.pop_back();
            continue;
        }
        const HubNodeViewModel* row = list->At(next++);
        same = at < m_transferMarkRows.size() && m_transferMarkRows[at].first == row &&
               m_transferMarkRows[at].second == row->NodeId();
        ++at;
        if (row->ChildCount() > 0) stack.emplace_back(row->ChildRows(), 0);
    }
    return same && at == m_transferMarkRows.size();
}

void HubProjectAccessViewModel::ApplyTransferActivity() {
    m_transferMarkSteps = 0;
    // Without transfers every row only loses what it showed, and rows made since never showed any.
    const bool any = !m_lastTransfers.empty();
    if (!any && !m_transferMarksShown) {
        m_transferMarkSources.reset();
        return;
    }
    m_transferMarksShown = any;
    const std::vector<HubNodeViewModel*> rows = HubProjectEditorViewModel::CollectNodes(m_host.RootNodes());
    m_transferMarkRows.clear();
    m_transferMarkRows.reserve(rows.size());
    for (const HubNodeViewModel* row : rows) m_transferMarkRows.emplace_back(row, row->NodeId());
    std::vector<TransferMarkSource>& sources = m_transferMarkSources.emplace();
    for (const HubServerTransferInfo& transfer : m_lastTransfers) {
        if (transfer.ProjectId != m_host.Project().ProjectId || !transfer.Nodes) continue;
        sources.push_back({transfer.TransferId, transfer.Direction == HubTransferDirection::Download, transfer.Nodes});
    }

    // Each reference marks the places it lies at or below (its own place, its folders and its stored ancestors);
    // a download also marks what lies at or below its references, found by walking up from each row.
    StoredNodes nodes;
    PlaceIndex places;
    SeenIds seen;
    bool anyDownload = false;
    if (!sources.empty()) {
        for (const HubVirtualNode& node : m_host.Tree().Nodes()) nodes.emplace(node.NodeId, &node);
    }
    for (std::uint32_t t = 0; t < sources.size(); ++t) {
        const bool download = sources[t].Download;
        anyDownload = anyDownload || download;
        places.reserve(places.size() + 2 * sources[t].Nodes->size());
        // A reference in the folder of the one walked before it reaches the same places but its own.
        std::optional<Place> walkedFolder;
        for (const HubTransferNodeRef& ref : *sources[t].Nodes) {
            const Place at{ref.NodeId, ref.RelativePath ? std::string_view(*ref.RelativePath) : std::string_view()};
            if (!at.Path.empty()) {
                const Place folder{at.Id, FolderOf(at.Path)};
                if (walkedFolder == folder) {
                    ++m_transferMarkSteps;
                    NoteTransfer(places[at].Reached, t);
                    if (download) NoteTransfer(places[at].Downloaded, t);
                    continue;
                }
                walkedFolder = folder;
            }
            WalkUp(at, nodes, seen, m_transferMarkSteps, [&](const Guid& id, std::string_view path) {
                ForEachContainer(id, path, [&](const Place& place) { NoteTransfer(places[place].Reached, t); });
            });
            if (download) NoteTransfer(places[at].Downloaded, t);
        }
    }

    std::vector<std::uint32_t> touching;
    // The downloads with a reference at a container of a live row's folder part, kept for the rows after it in
    // the same folder.
    std::optional<Place> folder;
    std::vector<std::uint32_t> folderDownloads;
    for (HubNodeViewModel* row : rows) {
        touching.clear();
        const std::optional<Place> place = any ? PlaceOf(*row) : std::nullopt;
        if (place && !sources.empty() && !anyDownload) {
            if (const auto found = places.find(*place); found != places.end()) {
                touching.assign(found->second.Reached.begin(), found->second.Reached.end());
            }
        } else if (place && !sources.empty() && !place->Path.empty()) {
            const Place rowFolder{place->Id, FolderOf(place->Path)};
            if (folder != rowFolder) {
                folder = rowFolder;
                folderDownloads.clear();
                WalkUp(rowFolder, nodes, seen, m_transferMarkSteps, [&](const Guid& id, std::string_view path) {
                    ForEachContainer(id, path, [&](const Place& container) {
                        const auto found = places.find(container);
                        if (found == places.end()) return;
                        folderDownloads.insert(folderDownloads.end(), found->second.Downloaded.begin(),
                                               found->second.Downloaded.end());
                    });
                });
            }
            ++m_transferMarkSteps;
            touching.assign(folderDownloads.begin(), folderDownloads.end());
            if (const auto found = places.find(*place); found != places.end()) {
                touching.insert(touching.end(), found->second.Reached.begin(), found->second.Reached.end());
                touching.insert(touching.end(), found->second.Downloaded.begin(), found->second.Downloaded.end());
            }
            std::sort(touching.begin(), touching.end());
            touching.erase(std::unique(touching.begin(), touching.end()), touching.end());
        } else if (place && !sources.empty()) {
            bool own = true;  // the walk's first place is the row's own
            WalkUp(*place, nodes, seen, m_transferMarkSteps, [&](const Guid& id, std::string_view path) {
                const bool first = std::exchange(own, false);
                ForEachContainer(id, path, [&](const Place& container) {
                    const auto found = places.find(container);
                    if (found == places.end()) return;
                    if (first && container.Path.size() == path.size()) {
                        touching.insert(touching.end(), found->second.Reached.begin(), found->second.Reached.end());
                    }
                    touching.insert(touching.end(), found->second.Downloaded.begin(), found->second.Downloaded.end());
                });
            });
            std::sort(touching.begin(), touching.end());
            touching.erase(std::unique(touching.begin(), touching.end()), touching.end());
        }
        // The distinct ids in the order of the list.
        std::vector<Guid> ids;
        for (const std::uint32_t t : touching) {
            if (std::find(ids.begin(), ids.end(), sources[t].TransferId) == ids.end()) {
                ids.push_back(sources[t].TransferId);
            }
        }
        if (ids != row->ActiveTransferIds()) row->SetTransferActivity(std::move(ids));
    }
}

void HubProjectAccessViewModel::ShowTransferActivity(HubNodeViewModel* row) {
    if (row && row->HasTransferActivity() && ShowTransferActivityHandler) ShowTransferActivityHandler(row);
}

}  // namespace brevantix
