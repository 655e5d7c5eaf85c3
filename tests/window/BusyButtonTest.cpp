// Button3 during an upload without a toolkit: disabled, and the focus it had goes on to the next
// tab stop and comes back after the upload unless the user has put it elsewhere, on controls of
// the test's own that move the focus as both toolkits do.
#include "window/BusyButton.h"
#include "NamedRow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <vector>

namespace {

// TForm1's controls as a toolkit keeps them: the window's focus, which is the keyboard's while
// the window is active, and which of them are disabled.
class TFakeControls final : public TForm1Controls {
public:
    bool Active = true;
    std::optional<TControlId> Focus;
    std::set<TControlId> Disabled;

    bool HasFocus(TControlId control) const override { return Active && Focus == control; }
    std::optional<TControlId> FocusedControl() const override { return Focus; }
    void SetFocus(TControlId control) override { Focus = control; }
    void SetEnabled(TControlId control, bool enabled) override {
        if (enabled) {
            Disabled.erase(control);
            return;
        }
        if (Focus == control)
            Focus = NextStop(control);
        Disabled.insert(control);
    }

private:
    // The next enabled control in the tab order after control, round to the first.
    std::optional<TControlId> NextStop(TControlId control) const {
        const std::vector<const TControlDesign*> order = TabOrder();
        const auto at = std::find_if(order.begin(), order.end(),
                                     [&](const TControlDesign* c) { return c->Id == control; });
        for (std::size_t step = 1; step < order.size(); ++step) {
            const TControlId next =
                order[(std::size_t(at - order.begin()) + step) % order.size()]->Id;
            if (!Disabled.contains(next))
                return next;
        }
        return std::nullopt;
    }
};

struct TFocusRow {
    const char* Name;
    std::optional<TControlId> Before;
    bool Active;                         // the window is the active one
    std::optional<TControlId> During;    // where the focus is while the upload runs
    std::optional<TControlId> UserMoves; // the user puts the focus there during the upload
    std::optional<TControlId> After;
};

using kivo_test::PrintTo;

class BusyButtonTest : public testing::TestWithParam<TFocusRow> {};

TEST_P(BusyButtonTest, GreyWhileBusyFocusByTheRule) {
    const TFocusRow& row = GetParam();
    TFakeControls controls;
    controls.Focus = row.Before;
    controls.Active = row.Active;
    TBusyButton button(controls);

    button.ShowBusy(true);
    EXPECT_TRUE(controls.Disabled.contains(TControlId::Button3));
    EXPECT_EQ(controls.Focus, row.During);
    if (row.UserMoves)
        controls.SetFocus(*row.UserMoves);

    button.ShowBusy(false);
    EXPECT_TRUE(controls.Disabled.empty());
    EXPECT_EQ(controls.Focus, row.After);
}

using enum TControlId;

INSTANTIATE_TEST_SUITE_P(
    Focus, BusyButtonTest,
    testing::Values(
        TFocusRow{"OnTheButtonComesBack", Button3, true, Memo1, {}, Button3},
        TFocusRow{"MovedByTheUserStays", Button3, true, Memo1, ComComboBox1, ComComboBox1},
        TFocusRow{"OnAnotherControlStays", ComComboBox2, true, ComComboBox2, {}, ComComboBox2},
        TFocusRow{"NowhereStaysNowhere", std::nullopt, true, std::nullopt, {}, std::nullopt},
        // The keyboard's focus is in another window: nothing of it to bring back.
        TFocusRow{"InAWindowBehindStays", Button3, false, Memo1, {}, Memo1}),
    kivo_test::RowName());

} // namespace
