// The manual dialog under Qt's offscreen platform: ticked boxes and a terminal number give the
// command line; Cancel gives none; a number out of range keeps the dialog open.
#include "driver/dialog/FerrowellDialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdlib>

using tess::driver::CFerrowellDlg;

namespace
{

// The application lives in main, so that it goes before Qt's own statics.
void App()
{
    ASSERT_NE(nullptr, QApplication::instance());
}

template <typename T> T* Find(QWidget& root, const QString& accessibleName)
{
    for (T* w : root.findChildren<T*>())
        if (w->accessibleName() == accessibleName)
            return w;
    return nullptr;
}

struct Outcome
{
    int result = -1;
    QString commandLine;
};

// Runs the dialog modally; `act` works the controls once the dialog is shown.
Outcome RunWith(const std::function<void(CFerrowellDlg&)>& act)
{
    App();
    CFerrowellDlg dialog;
    QTimer::singleShot(0, &dialog, [&] { act(dialog); });
    Outcome o;
    o.result = dialog.exec();
    o.commandLine = dialog.CommandLine();
    return o;
}

void Type(CFerrowellDlg& d, const QString& terminal)
{
    QLineEdit* edit = Find<QLineEdit>(d, "Terminal");
    ASSERT_NE(nullptr, edit);
    edit->selectAll();
    QTest::keyClicks(edit, terminal);
}

} // namespace

TEST(FerrowellDialog, BoxesAndTerminalGiveTheCommandLine)
{
    struct
    {
        bool pc, pda;
        QString terminal, expected;
    } cases[] = {
        {true, true, "5", "ToPC_ToPDA 5 5"},
        {true, false, "12", "ToPC 12 12"},
        {false, true, "0", "ToPDA 0 0"},
        {false, false, "5", ""},
    };
    for (const auto& c : cases)
    {
        Outcome o = RunWith([&](CFerrowellDlg& d) {
            Type(d, c.terminal);
            if (c.pc)
                QTest::mouseClick(Find<QCheckBox>(d, "Execute ToPC"), Qt::LeftButton);
            if (c.pda)
                QTest::mouseClick(Find<QCheckBox>(d, "Execute ToPDA"), Qt::LeftButton);
            QTest::mouseClick(Find<QPushButton>(d, "OK"), Qt::LeftButton);
        });
        EXPECT_EQ(CFerrowellDlg::kOkResult, o.result);
        EXPECT_EQ(c.expected, o.commandLine);
    }
}

TEST(FerrowellDialog, OpensWithTerminalOneAndCancelGivesNothing)
{
    QString shown;
    Outcome o = RunWith([&](CFerrowellDlg& d) {
        shown = Find<QLineEdit>(d, "Terminal")->text();
        QTest::mouseClick(Find<QCheckBox>(d, "Execute ToPC"), Qt::LeftButton);
        QTest::mouseClick(Find<QPushButton>(d, "Cancel"), Qt::LeftButton);
    });
    EXPECT_EQ("1", shown);
    EXPECT_EQ(0, o.result);
    EXPECT_TRUE(o.commandLine.isEmpty());

    o = RunWith([](CFerrowellDlg& d) { QTest::keyClick(&d, Qt::Key_Escape); });
    EXPECT_EQ(0, o.result);
    EXPECT_TRUE(o.commandLine.isEmpty());
}

TEST(FerrowellDialog, TerminalOutOfRangeKeepsTheDialogOpen)
{
    bool stayedOpen = false;
    bool told = false;
    Outcome o = RunWith([&](CFerrowellDlg& d) {
        Type(d, "12345");
        QTest::mouseClick(Find<QCheckBox>(d, "Execute ToPDA"), Qt::LeftButton);
        QTest::mouseClick(Find<QPushButton>(d, "OK"), Qt::LeftButton);
        stayedOpen = d.isVisible();
        told = Find<QMessageBox>(d, "Range message") != nullptr;
        if (auto* box = Find<QMessageBox>(d, "Range message"))
            box->close();
        Type(d, "9999");
        QTest::mouseClick(Find<QPushButton>(d, "OK"), Qt::LeftButton);
    });
    EXPECT_TRUE(stayedOpen);
    EXPECT_TRUE(told);
    EXPECT_EQ("ToPDA 9999 9999", o.commandLine);
}

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
