// TForm1's design without a toolkit: the table both front ends draw, the tab order, the file
// chooser's filter, where the window goes on a screen and how design values scale.
#include "window/Form1Design.h"
#include "NamedRow.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>

namespace {

struct TControlRow {
    const char* Name;
    const char* ClassName;
    TControlKind Kind;
    TDesignRect Bounds;
    const char* Caption;
    int TabOrder;
};

using kivo_test::PrintTo;

class ControlDesignTest : public testing::TestWithParam<TControlRow> {};

TEST_P(ControlDesignTest, AsDesigned) {
    const TControlRow& row = GetParam();
    const TControlDesign& control = ControlDesign(row.Name);
    EXPECT_STREQ(control.ClassName, row.ClassName);
    EXPECT_EQ(control.Kind, row.Kind);
    EXPECT_EQ(control.Bounds, row.Bounds);
    EXPECT_STREQ(control.Caption, row.Caption);
    EXPECT_EQ(control.TabOrder, row.TabOrder);
}

INSTANTIATE_TEST_SUITE_P(
    Form1, ControlDesignTest,
    testing::Values(
        TControlRow{
            "ComComboBox1", "TComComboBox", TControlKind::DropDownList, {8, 8, 65, 21}, "", 3},
        TControlRow{
            "ComComboBox2", "TComComboBox", TControlKind::DropDownList, {80, 8, 73, 21}, "", 0},
        TControlRow{"Button3", "TButton", TControlKind::Button, {160, 8, 89, 25}, "Send file", 1},
        TControlRow{"Memo1", "TMemo", TControlKind::Memo, {8, 40, 241, 169}, "", 2}),
    kivo_test::RowName());

TEST(Form1DesignTest, WindowCaptionsAndFont) {
    EXPECT_EQ(Form1Design.Bounds, (TDesignRect{728, 107, 268, 244}));
    EXPECT_STREQ(Form1Design.Caption, "Kivo bootloader v2");
    EXPECT_EQ(FormCaption(), "Kivo Firmware Loader 2.2");
    EXPECT_STREQ(ApplicationTitle, "Kivo bootloader");
    EXPECT_STREQ(Form1Design.FontName, "MS Sans Serif");
    EXPECT_EQ(Form1Design.FontHeight, -11);
    EXPECT_EQ(DesignDpi, 96);
}

TEST(Form1DesignTest, ControlsInTheOrderTForm1DeclaresThem) {
    std::vector<std::string> names;
    for (const TControlDesign& control : Form1Design.Controls)
        names.push_back(control.Name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"ComComboBox2", "Button3", "Memo1", "ComComboBox1"}));
}

TEST(Form1DesignTest, TabGoesFromTheRateToTheButtonToTheLogToThePort) {
    std::vector<std::string> names;
    for (const TControlDesign* control : TabOrder())
        names.push_back(control->Name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"ComComboBox2", "Button3", "Memo1", "ComComboBox1"}));
}

TEST(Form1DesignTest, EveryControlLiesInsideTheWindowAndNoneOverlaps) {
    const auto inside = [](const TDesignRect& r) {
        return r.Left >= 0 && r.Top >= 0 && r.Left + r.Width <= Form1Design.Bounds.Width &&
               r.Top + r.Height <= Form1Design.Bounds.Height;
    };
    const auto overlap = [](const TDesignRect& a, const TDesignRect& b) {
        return a.Left < b.Left + b.Width && b.Left < a.Left + a.Width && a.Top < b.Top + b.Height &&
               b.Top < a.Top + a.Height;
    };
    for (const TControlDesign& a : Form1Design.Controls) {
        EXPECT_TRUE(inside(a.Bounds)) << a.Name;
        for (const TControlDesign& b : Form1Design.Controls) {
            if (&a != &b) {
                EXPECT_FALSE(overlap(a.Bounds, b.Bounds)) << a.Name << " and " << b.Name;
            }
        }
    }
}

TEST(Form1DesignTest, UnknownControlIsNoControl) {
    EXPECT_THROW(ControlDesign("Button1"), std::out_of_range);
    EXPECT_THROW(ControlDesign(static_cast<TControlId>(4)), std::out_of_range);
}

struct TIdRow {
    const char* Name;
    TControlId Id;
    TComProperty ComProperty;
    bool AutoApply;
};

class ControlIdTest : public testing::TestWithParam<TIdRow> {};

TEST_P(ControlIdTest, NamesItsControlAndItsBindingToThePort) {
    const TIdRow& row = GetParam();
    const TControlDesign& control = ControlDesign(row.Id);
    EXPECT_EQ(control.Id, row.Id);
    EXPECT_STREQ(control.Name, row.Name);
    EXPECT_EQ(&ControlDesign(row.Name), &control);
    EXPECT_EQ(control.ComProperty, row.ComProperty);
    EXPECT_EQ(control.AutoApply, row.AutoApply);
}

INSTANTIATE_TEST_SUITE_P(
    Form1, ControlIdTest,
    testing::Values(TIdRow{"ComComboBox1", TControlId::ComComboBox1, cpPort, true},
                    TIdRow{"ComComboBox2", TControlId::ComComboBox2, cpBaudRate, true},
                    TIdRow{"Button3", TControlId::Button3, cpNone, false},
                    TIdRow{"Memo1", TControlId::Memo1, cpNone, false}),
    kivo_test::RowName());

TEST(Form1DesignTest, FindControlGivesTheFirstIdInTheDesignsOrderThatFits) {
    EXPECT_EQ(FindControl([](TControlId id) { return id == TControlId::Memo1; }),
              TControlId::Memo1);
    EXPECT_EQ(FindControl([](TControlId) { return true; }), TControlId::ComComboBox2);
    EXPECT_EQ(FindControl([](TControlId) { return false; }), std::nullopt);
}

TEST(Form1DesignTest, OpenDialog1ShowsImagesFirstThenEveryFile) {
    EXPECT_EQ(
        FilterEntries(OpenDialog1Filter),
        (std::vector<TFilterEntry>{{"Kivo bootloader file (*.kbf)", "*.kbf"}, {"All files", "*"}}));
    EXPECT_EQ(OpenDialog1FilterIndex, 0);
}

struct TFilterRow {
    const char* Name;
    const char* Filter;
    std::vector<TFilterEntry> Entries;
};

class FilterEntriesTest : public testing::TestWithParam<TFilterRow> {};

TEST_P(FilterEntriesTest, Entries) {
    EXPECT_EQ(FilterEntries(GetParam().Filter), GetParam().Entries);
}

INSTANTIATE_TEST_SUITE_P(
    Filters, FilterEntriesTest,
    testing::Values(TFilterRow{"Empty", "", {}}, TFilterRow{"DescriptionOnly", "Images", {}},
                    TFilterRow{
                        "SeveralPatterns", "Images|*.kbf;*.bin", {{"Images", "*.kbf;*.bin"}}},
                    TFilterRow{"DanglingDescription", "Images|*.kbf|All", {{"Images", "*.kbf"}}},
                    TFilterRow{"EmptyParts", "|", {{"", ""}}}),
    kivo_test::RowName());

struct TPlaceRow {
    const char* Name;
    TDesignRect Area;
    TDesignPoint Position;
};

class PlaceInsideTest : public testing::TestWithParam<TPlaceRow> {};

TEST_P(PlaceInsideTest, WindowGoesWhereItFits) {
    EXPECT_EQ(PlaceInside(Form1Design.Bounds, GetParam().Area), GetParam().Position);
}

INSTANTIATE_TEST_SUITE_P(
    Screens, PlaceInsideTest,
    testing::Values(TPlaceRow{"FitsAtTheDesignPosition", {0, 0, 1280, 800}, {728, 107}},
                    TPlaceRow{"FitsToTheLastPixel", {0, 0, 996, 351}, {728, 107}},
                    TPlaceRow{"OnePixelTooNarrow", {0, 0, 995, 800}, {727, 107}},
                    TPlaceRow{"OnePixelTooShort", {0, 0, 1280, 350}, {728, 106}},
                    TPlaceRow{"NarrowScreen", {0, 0, 800, 600}, {532, 107}},
                    TPlaceRow{"ShortScreen", {0, 0, 1280, 300}, {728, 56}},
                    TPlaceRow{"PanelAboveTheDesignPosition", {0, 200, 1280, 600}, {728, 200}},
                    TPlaceRow{"AreaRightOfTheDesignPosition", {1000, 0, 800, 600}, {1000, 107}},
                    TPlaceRow{
                        "AreaLeftOfAndAboveTheOrigin", {-1024, -768, 1024, 768}, {-268, -244}},
                    TPlaceRow{"AreaSmallerThanTheWindow", {0, 0, 200, 150}, {0, 0}},
                    TPlaceRow{"SmallerAndElsewhere", {50, 40, 200, 150}, {50, 40}}),
    kivo_test::RowName());

struct TScaleRow {
    const char* Name;
    int Value;
    int Dpi;
    int Scaled;
};

class ScaleToDpiTest : public testing::TestWithParam<TScaleRow> {};

TEST_P(ScaleToDpiTest, RoundsToTheNearestPixel) {
    EXPECT_EQ(ScaleToDpi(GetParam().Value, GetParam().Dpi), GetParam().Scaled);
}

INSTANTIATE_TEST_SUITE_P(Values, ScaleToDpiTest,
                         testing::Values(TScaleRow{"DesignDensity", 268, 96, 268},
                                         TScaleRow{"HalfAgain", 268, 144, 402},
                                         TScaleRow{"DoubleDensity", 107, 192, 214},
                                         TScaleRow{"QuarterMoreRoundsDown", 21, 120, 26},
                                         TScaleRow{"HalfRoundsUp", 11, 144, 17},
                                         TScaleRow{"NegativeHalfRoundsAwayFromZero", -11, 144, -17},
                                         TScaleRow{"NegativeToTheNearest", -11, 120, -14},
                                         TScaleRow{"Zero", 0, 192, 0}),
                         kivo_test::RowName());

TEST(Form1DesignTest, ARectScalesEveryValue) {
    EXPECT_EQ(ScaleToDpi(Form1Design.Bounds, 144), (TDesignRect{1092, 161, 402, 366}));
}

} // namespace
