// Where the window appears: at its design position, moved into the available area of the screen
// there when it would not fit. Runs on two screens side by side, the design position on the
// second, which is too short for the window.
#include "WindowTesting.h"

#include <QScreen>

namespace {

// The design position (728, 107) lies on the right screen; the window's 244 pixels from there
// reach below its bottom.
constexpr const char* TwoScreens = R"([
    {"name": "Left", "x": 0, "y": 0, "width": 600, "height": 600},
    {"name": "Right", "x": 600, "y": 0, "width": 400, "height": 300}])";

const QRect DesignFrame(728, 107, 268, 244);

} // namespace

class WindowPlacementTest : public QObject {
    Q_OBJECT
private slots:
    void placeInside_data();
    void placeInside();
    void windowAppearsInsideTheScreenOfItsDesignPosition();
};

void WindowPlacementTest::placeInside_data() {
    QTest::addColumn<QRect>("area");
    QTest::addColumn<QPoint>("position");
    QTest::newRow("fits: design position") << QRect(0, 0, 1280, 800) << QPoint(728, 107);
    QTest::newRow("fits to the last pixel") << QRect(0, 0, 996, 351) << QPoint(728, 107);
    QTest::newRow("one pixel too narrow") << QRect(0, 0, 995, 800) << QPoint(727, 107);
    QTest::newRow("one pixel too short") << QRect(0, 0, 1280, 350) << QPoint(728, 106);
    QTest::newRow("narrow screen") << QRect(0, 0, 800, 600) << QPoint(532, 107);
    QTest::newRow("short screen") << QRect(0, 0, 1280, 300) << QPoint(728, 56);
    QTest::newRow("narrow and short") << QRect(0, 0, 640, 320) << QPoint(372, 76);
    QTest::newRow("panel above the design position")
        << QRect(0, 200, 1280, 600) << QPoint(728, 200);
    QTest::newRow("area right of the design position")
        << QRect(1000, 0, 800, 600) << QPoint(1000, 107);
    QTest::newRow("area left of and above the origin")
        << QRect(-1024, -768, 1024, 768) << QPoint(-268, -244);
    QTest::newRow("area smaller than the window") << QRect(0, 0, 200, 150) << QPoint(0, 0);
    QTest::newRow("smaller and elsewhere") << QRect(50, 40, 200, 150) << QPoint(50, 40);
}

void WindowPlacementTest::placeInside() {
    QFETCH(QRect, area);
    QFETCH(QPoint, position);
    QCOMPARE(PlaceInside(DesignFrame, area), position);
}

void WindowPlacementTest::windowAppearsInsideTheScreenOfItsDesignPosition() {
    const QList<QScreen*> screens = QGuiApplication::screens();
    QCOMPARE(screens.size(), 2);
    QCOMPARE(screens[1]->availableGeometry(), QRect(600, 0, 400, 300));
    TShownForm form;
    // Moved up just enough to fit the right screen; the left one, the primary, has room for it
    // at the design position's height but is not where it belongs.
    QCOMPARE(form->frameGeometry(), QRect(728, 56, 268, 244));
    QCOMPARE(form->screen(), screens[1]);
}

KIVO_WINDOW_TEST_MAIN_ON(WindowPlacementTest, TwoScreens)
#include "WindowPlacementTest.moc"
