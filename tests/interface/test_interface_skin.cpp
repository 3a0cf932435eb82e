// The skinned dialog base: caption buttons that act only on a release over the button they were
// pressed on, the 29-pixel drag strip, and the maximise that a drag can end in.
#include "InterfaceTestSupport.h"
#include "WidgetFinder.h"
#include "interface/SkinnedDialog.h"

#include <QApplication>
#include <QScreen>

using namespace tess::test;
using tess::ui::CMyDialogEx;

class SkinTest : public QObject
{
    Q_OBJECT

    static QRgb PixelAt(QWidget* dialog, QWidget* control, QPoint offset)
    {
        const QImage image = dialog->grab().toImage();
        return image.pixel(control->geometry().topLeft() + offset) & 0xFFFFFF;
    }

    static void Show(CMyDialogEx& dialog)
    {
        dialog.SetCaption(QStringLiteral("Skin"));
        dialog.resize(400, 300);
        dialog.move(100, 80);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    }

  private slots:
    void closeActsOnlyWhenReleasedOverIt()
    {
        CMyDialogEx dialog;
        Show(dialog);
        QWidget* close = FindByName(&dialog, QStringLiteral("Close"));
        QVERIFY(close != nullptr);
        QCOMPARE(PixelAt(&dialog, close, {2, 2}), QRgb(0xFFFFFF));
        const QPoint on = CentreOf(close);
        const QPoint off = dialog.mapToGlobal(QPoint(200, 150));
        SendMouse(&dialog, QEvent::MouseButtonPress, on, Qt::LeftButton, Qt::LeftButton);
        QCOMPARE(PixelAt(&dialog, close, {2, 2}), QRgb(0xE81123)); // pressed: the hot image
        SendMouse(&dialog, QEvent::MouseMove, off, Qt::NoButton, Qt::LeftButton);
        QCOMPARE(PixelAt(&dialog, close, {2, 2}), QRgb(0xFFFFFF)); // normal again at once
        SendMouse(&dialog, QEvent::MouseButtonRelease, off, Qt::LeftButton, Qt::NoButton);
        // Coming back over it without a new press does not close either.
        SendMouse(&dialog, QEvent::MouseMove, on, Qt::NoButton, Qt::NoButton);
        SendMouse(&dialog, QEvent::MouseButtonRelease, on, Qt::LeftButton, Qt::NoButton);
        QTest::qWait(50);
        QVERIFY(dialog.isVisible());
        // A press and release on it closes the window.
        SendMouse(&dialog, QEvent::MouseButtonPress, on, Qt::LeftButton, Qt::LeftButton);
        SendMouse(&dialog, QEvent::MouseButtonRelease, on, Qt::LeftButton, Qt::NoButton);
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), 30000);
    }

    void dragStrip_data()
    {
        QTest::addColumn<int>("y");
        QTest::addColumn<bool>("drags");
        QTest::newRow("y 0") << 0 << true;
        QTest::newRow("y 28") << 28 << true;
        QTest::newRow("y 29") << 29 << false;
        QTest::newRow("y 100") << 100 << false;
    }
    void dragStrip()
    {
        QFETCH(int, y);
        QFETCH(bool, drags);
        CMyDialogEx dialog;
        Show(dialog);
        const QPoint start = dialog.pos();
        const QPoint press = dialog.mapToGlobal(QPoint(60, y));
        SendMouse(&dialog, QEvent::MouseButtonPress, press, Qt::LeftButton, Qt::LeftButton);
        SendMouse(&dialog, QEvent::MouseMove, press + QPoint(20, 10), Qt::NoButton, Qt::LeftButton);
        SendMouse(&dialog, QEvent::MouseMove, press + QPoint(40, 30), Qt::NoButton, Qt::LeftButton);
        SendMouse(&dialog, QEvent::MouseButtonRelease, press + QPoint(40, 30), Qt::LeftButton, Qt::NoButton);
        QCOMPARE(dialog.pos(), drags ? start + QPoint(40, 30) : start);
        // The release ended the drag.
        SendMouse(&dialog, QEvent::MouseMove, press + QPoint(90, 90), Qt::NoButton, Qt::NoButton);
        QCOMPARE(dialog.pos(), drags ? start + QPoint(40, 30) : start);
    }

    // A drag whose release lands on the maximise button: moved first, then maximised to the
    // screen's available area; restoring brings back the moved place.
    void dragReleasedOverMaximize()
    {
        CMyDialogEx dialog;
        dialog.SetShowMaximizeButton(true);
        Show(dialog);
        QWidget* maximize = FindByName(&dialog, QStringLiteral("Maximize"));
        QVERIFY(maximize != nullptr && maximize->isVisible());
        const QPoint start = dialog.pos();
        const QPoint press = dialog.mapToGlobal(QPoint(60, 10));
        SendMouse(&dialog, QEvent::MouseButtonPress, press, Qt::LeftButton, Qt::LeftButton);
        SendMouse(&dialog, QEvent::MouseMove, press + QPoint(30, 20), Qt::NoButton, Qt::LeftButton);
        QCOMPARE(dialog.pos(), start + QPoint(30, 20));
        SendMouse(&dialog, QEvent::MouseButtonRelease, CentreOf(maximize), Qt::LeftButton, Qt::NoButton);
        QVERIFY(dialog.IsSkinMaximized());
        QCOMPARE(dialog.geometry(), dialog.screen()->availableGeometry());
        // The restore glyph is now there; a click on it restores the moved window.
        SendMouse(&dialog, QEvent::MouseButtonPress, CentreOf(maximize), Qt::LeftButton, Qt::LeftButton);
        SendMouse(&dialog, QEvent::MouseButtonRelease, CentreOf(maximize), Qt::LeftButton, Qt::NoButton);
        QVERIFY(!dialog.IsSkinMaximized());
        QCOMPARE(dialog.pos(), start + QPoint(30, 20));
        QCOMPARE(dialog.size(), QSize(400, 300));
    }

    void withoutMaximizeButtonItIsNotThere()
    {
        CMyDialogEx dialog;
        Show(dialog);
        QWidget* maximize = FindByName(&dialog, QStringLiteral("Maximize"));
        QVERIFY(maximize != nullptr && !maximize->isVisible());
        QWidget* minimize = FindByName(&dialog, QStringLiteral("Minimize"));
        QWidget* close = FindByName(&dialog, QStringLiteral("Close"));
        QCOMPARE(minimize->geometry().right() + 1, close->geometry().left());
        QCOMPARE(close->geometry().right(), dialog.width() - 1);
        // A release just left of minimise, where a maximise button would otherwise sit, does nothing.
        const QPoint where = dialog.mapToGlobal(minimize->geometry().center() - QPoint(46, 0));
        SendMouse(&dialog, QEvent::MouseButtonPress, where, Qt::LeftButton, Qt::LeftButton);
        SendMouse(&dialog, QEvent::MouseButtonRelease, where, Qt::LeftButton, Qt::NoButton);
        QVERIFY(!dialog.IsSkinMaximized());
    }

    void minimizeOnRelease()
    {
        CMyDialogEx dialog;
        Show(dialog);
        QWidget* minimize = FindByName(&dialog, QStringLiteral("Minimize"));
        SendMouse(&dialog, QEvent::MouseButtonPress, CentreOf(minimize), Qt::LeftButton, Qt::LeftButton);
        QVERIFY(!dialog.isMinimized());
        SendMouse(&dialog, QEvent::MouseButtonRelease, CentreOf(minimize), Qt::LeftButton, Qt::NoButton);
        QTRY_VERIFY_WITH_TIMEOUT(dialog.isMinimized(), 30000);
    }
};

QTEST_MAIN(SkinTest)
#include "test_interface_skin.moc"
