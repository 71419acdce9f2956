/*
 * Checks the two steps that turn a drag over the project editor into a drop. HitTestDropSite maps
 * a pointer position to a site: the root, a folder or a refusal with its text. ResolveDropTarget
 * combines such a site with the dragged data and the editor's nodes into a target, a reason and a
 * drag state, from which Effect derives the cursor effect. The two fixtures are independent: the
 * first uses plain rectangles as layout, the second makes up sites, so a failure points to one
 * step.
 */
#include <gtest/gtest.h>

#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/viewmodels/hub/editor/hub_editor_drops.hpp"
#include "app/viewmodels/hub/rows/hub_node_view_model.hpp"
#include "tests/app/viewmodels/ui_fixture.hpp"

namespace brevantix::hub_editor_drops_test {
namespace {

namespace texts = hub_drop_texts;

// Each node gets a fresh id, so nodes of the same name are still told apart in lookups by id.
std::unique_ptr<HubNodeViewModel> MakeNode(HubNodeKind kind, const char* name) {
    return std::make_unique<HubNodeViewModel>(Guid::NewGuid(), kind, QString::fromUtf8(name), std::nullopt,
                                              std::nullopt, HubUploadPolicy::Disabled);
}

// The view: a root strip 400 × 40 at the top, the viewport below it from y 100, 400 × 300, with a scroll bar along
// its right edge. Rows in viewport coordinates: folder A 10–40, a gap to folder B 44–74, file C 74–104,
// placeholder P 104–134, folder D 134–164 (the last).
class HubDropHitTest : public testkit::UiTest {
protected:
    // The nodes are created by the member initializers before this body runs, so their pointers
    // are valid here. The layout only refers to them; the fixture owns them.
    HubDropHitTest() {
        m_placeholder->SetIsPlaceholder(true);
        m_layout.Viewport = DropRect{0, 100, 400, 300};
        m_layout.Rows = {{m_a.get(), 10, 40},
                         {m_b.get(), 44, 74},
                         {m_c.get(), 74, 104},
                         {m_placeholder.get(), 104, 134},
                         {m_d.get(), 134, 164}};
        m_layout.ScrollBars = {DropRect{390, 100, 10, 300}};
    }

    // A pointer position over an editor that has nodes. Tests change single fields afterwards.
    // Positions share the coordinates of the strip and the viewport, while rows count from the
    // viewport's top, so y 125 is 25 within the rows.
    DropSiteInput At(double x, double y) {
        DropSiteInput input;
        input.X = x;
        input.Y = y;
        input.RootStrip = DropRect{0, 0, 400, 40};
        input.HasEditor = true;
        input.HasNodes = true;
        // The three heights are stacked from the area's top. With 40, 0 and 400 the tree area runs
        // from y 40 to y 440. It is filled in even when there are nodes, where the measured rows
        // decide.
        input.EmptyArea = DropEmptyArea{DropRect{0, 0, 400, 500}, {40, 0, 400}};
        // A function, so that the hit test can do without measuring. The count shows whether it
        // was called, and m_hasLayout off stands for a tree that can't be measured.
        input.Layout = [this]() -> const DropLayout* {
            ++m_measured;
            return m_hasLayout ? &m_layout : nullptr;
        };
        return input;
    }

    static DropSite Root() { return DropSite::Root(); }
    static DropSite Folder(HubNodeViewModel* node) { return DropSite::Into(node); }
    static DropSite Refused(const QString& reason) { return DropSite::Refused(reason); }

    std::unique_ptr<HubNodeViewModel> m_a = MakeNode(HubNodeKind::Folder, "A");
    std::unique_ptr<HubNodeViewModel> m_b = MakeNode(HubNodeKind::Folder, "B");
    std::unique_ptr<HubNodeViewModel> m_c = MakeNode(HubNodeKind::File, "c.txt");
    std::unique_ptr<HubNodeViewModel> m_placeholder = MakeNode(HubNodeKind::File, "Loading...");
    std::unique_ptr<HubNodeViewModel> m_d = MakeNode(HubNodeKind::Folder, "D");
    DropLayout m_layout;
    bool m_hasLayout = true;
    int m_measured = 0;
};

// Takes 100 off y to find the row. The gap between A and B spans 40 to 44 with its middle at 42: y
// 141.9 gives 41.9 and still belongs to A, y 142 gives 42 and belongs to B.
TEST_F(HubDropHitTest, PointerPositionsGiveTheirSites) {
    struct Case {
        const char* Name;
        double X;
        double Y;
        DropSite Expected;
    };
    // The outer edges of strip and viewport count as inside, at (400, 40) and at y 400. A boundary
    // between rows belongs to the lower row: y 174 is 74, the file and not folder B. The last
    // row's bottom is already outside it, so y 264, or 164, is the root. The scroll bar wins over
    // the rows under it.
    const Case cases[] = {
        {"root strip", 200, 20, Root()},
        {"root strip, bottom right corner", 400, 40, Root()},
        {"between the strip and the viewport", 200, 60, Refused(texts::kDropOntoFolder)},
        {"right of the viewport", 401, 150, Refused(texts::kDropOntoFolder)},
        {"viewport's top edge, above the first row", 100, 100, Folder(m_a.get())},
        {"first row", 100, 125, Folder(m_a.get())},
        {"upper half of the gap", 100, 141.9, Folder(m_a.get())},
        {"the gap's midpoint", 100, 142, Folder(m_b.get())},
        {"file row", 100, 180, Refused(texts::kDropOntoFolder)},
        {"boundary between a folder and the file under it", 100, 174, Refused(texts::kDropOntoFolder)},
        {"placeholder row", 100, 210, Refused(texts::kStillLoading)},
        {"last row", 100, 250, Folder(m_d.get())},
        {"exactly on the last row's bottom", 100, 264, Root()},
        {"empty space below the rows", 100, 390, Root()},
        {"viewport's bottom edge", 100, 400, Root()},
        {"over the shown scroll bar", 395, 150, Refused(texts::kDropOntoFolder)},
        {"scroll bar's left edge", 390, 150, Refused(texts::kDropOntoFolder)},
    };
    for (const Case& item : cases) {
        EXPECT_EQ(HitTestDropSite(At(item.X, item.Y)), item.Expected) << item.Name;
    }
}

TEST_F(HubDropHitTest, MissingLayoutsAndRowsAreRefused) {
    m_hasLayout = false;
    // An unmeasured tree and a measured one without rows get different texts: the first asks for a
    // folder, the second says that it is still loading.
    EXPECT_EQ(HitTestDropSite(At(100, 150)), Refused(texts::kDropOntoFolder));
    // The root strip is still a site without a measured tree.
    EXPECT_EQ(HitTestDropSite(At(100, 20)), Root());
    m_hasLayout = true;
    m_layout.Rows.clear();
    EXPECT_EQ(HitTestDropSite(At(100, 150)), Refused(texts::kStillLoading));
    // The strip decides before anything is measured.
    m_measured = 0;
    HitTestDropSite(At(100, 20));
    EXPECT_EQ(m_measured, 0);
}

// Without nodes the third row of the empty area takes the drops for the root. Both its ends are
// inside: y 40 and y 440 are accepted, y 441 is not.
TEST_F(HubDropHitTest, TheEmptyProjectTakesDropsInItsTreeAreaOnly) {
    struct Case {
        const char* Name;
        double X;
        double Y;
        bool WithStrip;
        DropSite Expected;
    };
    const Case cases[] = {
        {"top of the tree area", 200, 40, false, Root()},
        {"bottom of the tree area", 400, 440, false, Root()},
        {"below the tree area (the hint line)", 200, 441, false, Refused(texts::kDropOntoFolder)},
        {"right of the card", 401, 200, false, Refused(texts::kDropOntoFolder)},
        {"the strip's place without a strip", 200, 20, false, Refused(texts::kDropOntoFolder)},
        {"the root strip", 200, 20, true, Root()},
    };
    for (const Case& item : cases) {
        DropSiteInput input = At(item.X, item.Y);
        input.HasNodes = false;
        // Without the strip, y 20 lies in the first of the stacked rows, above the tree area, and
        // is refused. The last case keeps the strip and accepts the same point.
        if (!item.WithStrip) input.RootStrip.reset();
        EXPECT_EQ(HitTestDropSite(input), item.Expected) << item.Name;
    }
    // A preview banner moves the tree area down.
    DropSiteInput input = At(200, 45);
    input.HasNodes = false;
    // A middle row of 30 makes the tree area start at 40 + 30 = 70. So y 45, inside the area
    // before, now lies on the banner, and y 70 is the first accepted position.
    input.EmptyArea->RowHeights = {40, 30, 400};
    EXPECT_EQ(HitTestDropSite(input), Refused(texts::kDropOntoFolder));
    input.Y = 70;
    EXPECT_EQ(HitTestDropSite(input), Root());
    // Without three rows the tree's layout decides.
    input.EmptyArea->RowHeights = {40, 30};
    // With two heights there is no third row to hit, so the measured rows are used although
    // HasNodes is off: 125 - 100 = 25 lies in folder A.
    input.Y = 125;
    EXPECT_EQ(HitTestDropSite(input), Folder(m_a.get()));
}

// The editor's nodes: a/b/c (virtual folders, each in the one before), file f in a, a live item under a linked
// folder, a placeholder; `unavailable` refuses additions.
class HubDropResolutionTest : public testkit::UiTest {
protected:
    // The nodes are added from the top down, because Add reads the location of the parent. The
    // live item and the placeholder have no parent, but they are in the map as well, so they are
    // refused for their kind and not as unknown.
    HubDropResolutionTest() {
        m_b = Add(MakeNode(HubNodeKind::Folder, "b"), m_a.get());
        m_c = Add(MakeNode(HubNodeKind::Folder, "c"), m_b);
        m_file = Add(MakeNode(HubNodeKind::File, "f.txt"), m_a.get());
        m_live->SetIsLiveChildSilently(true);
        m_placeholder->SetIsPlaceholder(true);
        for (HubNodeViewModel* node : {m_a.get(), m_b, m_c, m_file, m_live.get(), m_placeholder.get(),
                                       m_unavailable.get()}) {
            m_nodes[node->NodeId()] = node;
        }
        // Null for an unknown id is what leads to the refusal that the item is gone. The lambda
        // reads the map at each call.
        m_lookup.FindNode = [this](const Guid& id) -> HubNodeViewModel* {
            const auto found = m_nodes.find(id);
            return found != m_nodes.end() ? found->second : nullptr;
        };
        m_lookup.CanAddInto = [this](const HubNodeViewModel* row) { return row != m_unavailable.get(); };
    }

    // Sets the location before the node joins the parent's list, so it is never listed without
    // one. After release() the node is reached through the parent's list and the returned raw
    // pointer.
    static HubNodeViewModel* Add(std::unique_ptr<HubNodeViewModel> node, HubNodeViewModel* parent) {
        node->SetParentLocation(parent->FolderLocation());
        HubNodeViewModel* raw = node.release();
        parent->Children().Append(raw);
        return raw;
    }

    // A drag with a node entry, the id read from it, and no files. The flag and the id are
    // separate because an entry can be present while its id can't be read.
    static DropDragData Dragging(const HubNodeViewModel* node) {
        return DropDragData{true, node->NodeId(), false};
    }
    static DropDragData Files() { return DropDragData{false, std::nullopt, true}; }
    // The site is passed as a function, so the resolver can leave it unasked when the answer
    // doesn't depend on it.
    static std::function<DropSite()> Onto(HubNodeViewModel* folder) {
        return [folder] { return DropSite::Into(folder); };
    }
    static std::function<DropSite()> OntoRoot() {
        return [] { return DropSite::Root(); };
    }
    static DropResolution Rejected(const QString& reason) {
        return DropResolution{nullptr, reason, HubBrowserDragState::Rejected};
    }

    std::unique_ptr<HubNodeViewModel> m_a = MakeNode(HubNodeKind::Folder, "a");
    HubNodeViewModel* m_b = nullptr;
    HubNodeViewModel* m_c = nullptr;
    HubNodeViewModel* m_file = nullptr;
    std::unique_ptr<HubNodeViewModel> m_live = MakeNode(HubNodeKind::Folder, "live");
    std::unique_ptr<HubNodeViewModel> m_placeholder = MakeNode(HubNodeKind::File, "Loading...");
    std::unique_ptr<HubNodeViewModel> m_unavailable = MakeNode(HubNodeKind::Folder, "offline");
    std::unordered_map<Guid, HubNodeViewModel*> m_nodes;
    DropEditorLookup m_lookup;
};

// Checks the effect along with the resolution: a link from outside copies, an internal move moves,
// and both the idle and the rejected state give none.
TEST_F(HubDropResolutionTest, DragsResolveToTheirStateTargetAndEffect) {
    struct Case {
        const char* Name;
        DropDragData Data;
        std::function<DropSite()> Site;
        DropResolution Expected;
        DropEffect Effect;
    };
    // c lies in b, and b in a. Moving c to a is therefore a real move, c to b changes nothing, and
    // a to c would put a folder below itself. A null target goes with the root when there is no
    // reason; with a reason it means refused.
    const Case cases[] = {
        {"plain text", DropDragData{}, Onto(m_b), DropResolution{}, DropEffect::None},
        {"files onto a folder", Files(), Onto(m_b), {m_b, std::nullopt, HubBrowserDragState::ExternalLink},
         DropEffect::Copy},
        {"files onto the root", Files(), OntoRoot(), {nullptr, std::nullopt, HubBrowserDragState::ExternalLink},
         DropEffect::Copy},
        {"a row onto its parent's parent", Dragging(m_c), Onto(m_a.get()),
         {m_a.get(), std::nullopt, HubBrowserDragState::InternalMove}, DropEffect::Move},
        {"a nested row onto the root", Dragging(m_b), OntoRoot(),
         {nullptr, std::nullopt, HubBrowserDragState::InternalMove}, DropEffect::Move},
        {"a row onto its parent", Dragging(m_c), Onto(m_b), Rejected(texts::kAlreadyHere), DropEffect::None},
        {"a root row onto the root", Dragging(m_a.get()), OntoRoot(), Rejected(texts::kAlreadyHere),
         DropEffect::None},
        {"a folder onto itself", Dragging(m_b), Onto(m_b), Rejected(texts::kIntoItself), DropEffect::None},
        {"a folder onto its subfolder", Dragging(m_a.get()), Onto(m_c), Rejected(texts::kIntoItself),
         DropEffect::None},
        {"a live item", Dragging(m_live.get()), Onto(m_b), Rejected(texts::kOnlyStoredItems), DropEffect::None},
        {"a placeholder", Dragging(m_placeholder.get()), Onto(m_b), Rejected(texts::kOnlyStoredItems),
         DropEffect::None},
        {"a node id the editor does not know", DropDragData{true, Guid::NewGuid(), false}, Onto(m_b),
         Rejected(texts::kItemGone), DropEffect::None},
        {"a node entry that is no id", DropDragData{true, std::nullopt, false}, Onto(m_b),
         Rejected(texts::kItemGone), DropEffect::None},
        {"files onto an unavailable folder", Files(), Onto(m_unavailable.get()), Rejected(texts::kFolderUnavailable),
         DropEffect::None},
    };
    for (const Case& item : cases) {
        const DropResolution resolution = ResolveDropTarget(&m_lookup, item.Data, item.Site);
        EXPECT_EQ(resolution, item.Expected) << item.Name;
        EXPECT_EQ(Effect(resolution.State), item.Effect) << item.Name;
    }
    // Without an editor nothing is decided and nothing measured.
    bool asked = false;
    // Notes whether the site was asked for. Files without an editor and plain text with one both
    // have to end before that.
    const auto site = [&] {
        asked = true;
        return DropSite::Root();
    };
    EXPECT_EQ(ResolveDropTarget(nullptr, Files(), site), DropResolution{});
    EXPECT_EQ(ResolveDropTarget(&m_lookup, DropDragData{}, site), DropResolution{});
    EXPECT_FALSE(asked);
}

// Goes from the site's own refusal to the folder, then the dragged item, and last the relation
// between the two. Reordering the checks in the resolver changes which text the user sees.
TEST_F(HubDropResolutionTest, TheRefusalsComeInTheirOrder) {
    // Every fault at once, then one less each time: the first refusal still present speaks.
    DropSite site = DropSite::Refused(texts::kStillLoading);
    DropDragData data{true, Guid::NewGuid(), false};
    // Captures site and data by reference, so every assignment below applies to the next call.
    const auto resolve = [&] { return ResolveDropTarget(&m_lookup, data, [&] { return site; }).RejectionReason; };
    EXPECT_EQ(resolve(), texts::kStillLoading);
    site = DropSite::Refused(texts::kDropOntoFolder);
    EXPECT_EQ(resolve(), texts::kDropOntoFolder);
    // The folder refuses additions and the dragged id is still unknown; the folder's refusal comes
    // first.
    site = DropSite::Into(m_unavailable.get());
    EXPECT_EQ(resolve(), texts::kFolderUnavailable);
    // The live folder accepts additions here, which leaves the unknown id as the first fault.
    site = DropSite::Into(m_live.get());
    EXPECT_EQ(resolve(), texts::kItemGone);
    // The live item is now dragged onto itself. That it isn't a stored item is reported before the
    // drop into itself.
    data.HubNodeId = m_live->NodeId();
    EXPECT_EQ(resolve(), texts::kOnlyStoredItems);
    data.HubNodeId = m_b->NodeId();
    site = DropSite::Into(m_b);
    EXPECT_EQ(resolve(), texts::kIntoItself);
    // b already lies in a, so only the unchanged place is left to refuse.
    site = DropSite::Into(m_a.get());
    EXPECT_EQ(resolve(), texts::kAlreadyHere);
    site = DropSite::Root();
    // Moving b from a to the root has no fault left, so there is no reason at all.
    EXPECT_EQ(resolve(), std::nullopt);
}

}  // namespace
}  // namespace brevantix::hub_editor_drops_test
