// Every window of the operator's program on a real X screen (tests/interface/xsession.sh), with
// the fonts in use: no visible label, button, check box or list heading may cut its text, and an
// edit filled when its window opens shows the start of its text. Columns
// of width 0 and headings scrolled out of view are skipped (some lists are wider than their window
// on purpose). Each window's picture goes to the test's folder for a person to look at.
#include "InterfaceTestSupport.h"
#include "interface/AboutDialog.h"
#include "interface/AdvancedConfigDialog.h"
#include "interface/ConnectionApplicationPage.h"
#include "interface/ConnectionPermissionPage.h"
#include "interface/ConnectionPropertiesDialog.h"
#include "interface/ConnectionsDialog.h"
#include "interface/ConnectionsStatusDialog.h"
#include "interface/MainWindow.h"
#include "interface/ProductsDialog.h"
#include "interface/RemoteControllerDialogs.h"
#include "interface/SharedState.h"
#include "interface/SkinArt.h"
#include "interface/TlsConfigDialog.h"
#include "interface/ViewLogDialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOption>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <memory>

using namespace tess::ui;

// On an X screen Qt talks to the session bus through libdbus, which keeps a buffer of its own
// until the process ends; nothing of ours is let go here.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libdbus-1.so\n";
}

namespace
{

QString Plain(QString text)
{
    // "&&" is an ampersand, a single "&" marks the shortcut and takes no room.
    text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    text.remove(QLatin1Char('&'));
    text.replace(QLatin1Char('\x01'), QLatin1Char('&'));
    return text;
}

int Widest(const QFontMetrics& metrics, const QString& text)
{
    int widest = 0;
    for (const QString& line : text.split(QLatin1Char('\n')))
        widest = std::max(widest, metrics.horizontalAdvance(line));
    return widest;
}

QString Describe(const QWidget* widget, const QString& text, int needed, int has)
{
    return QStringLiteral("%1 \"%2\" (%3): needs %4 px, has %5")
        .arg(QString::fromLatin1(widget->metaObject()->className()), text, widget->accessibleName())
        .arg(needed)
        .arg(has);
}

// The texts that do not fit among the visible widgets of a window.
QStringList CutTexts(QWidget* window)
{
    QStringList cut;
    for (QWidget* widget : window->findChildren<QWidget*>())
    {
        if (!widget->isVisibleTo(window) || widget->width() <= 0)
            continue;
        const QFontMetrics metrics(widget->font());
        if (auto* label = qobject_cast<QLabel*>(widget))
        {
            if (label->wordWrap() || label->text().isEmpty() || Qt::mightBeRichText(label->text()) ||
                label->textFormat() == Qt::RichText)
                continue;
            const QString text = label->text();
            const int indent = label->indent() > 0 ? label->indent() : 0;
            const int has = label->contentsRect().width() - 2 * label->margin() - indent;
            const int needed = Widest(metrics, text);
            if (needed > has)
                cut << Describe(label, text, needed, has);
        }
        else if (auto* button = qobject_cast<QAbstractButton*>(widget);
                 button != nullptr && (qobject_cast<QCheckBox*>(widget) || qobject_cast<QRadioButton*>(widget) ||
                                       qobject_cast<QPushButton*>(widget)))
        {
            // The room the style leaves the text inside the button.
            const QString text = Plain(button->text());
            if (text.isEmpty())
                continue;
            QStyle::SubElement element = QStyle::SE_PushButtonContents;
            QStyleOptionButton option;
            option.initFrom(button);
            option.text = button->text();
            if (auto* box = qobject_cast<QCheckBox*>(widget))
            {
                element = QStyle::SE_CheckBoxContents;
                option.state |= box->isChecked() ? QStyle::State_On : QStyle::State_Off;
            }
            else if (qobject_cast<QRadioButton*>(widget))
            {
                element = QStyle::SE_RadioButtonContents;
            }
            const int has = button->style()->subElementRect(element, &option, button).width();
            const int needed = Widest(metrics, text);
            if (needed > has)
                cut << Describe(button, text, needed, has);
        }
        else if (auto* engine = qobject_cast<CEngineButton*>(widget))
        {
            // Drawn by the window in its own font.
            const QFontMetrics own(InterfaceFont(8, QFont::Normal));
            const int needed = Widest(own, engine->text());
            if (needed > engine->width())
                cut << Describe(engine, engine->text(), needed, engine->width());
        }
        else if (auto* edit = qobject_cast<QLineEdit*>(widget))
        {
            // An edit filled when its window opens shows the start of its text: where the text
            // begins lies left of the cursor by the width of what comes before it.
            const QString shown = edit->displayText();
            if (shown.isEmpty())
                continue;
            const int before = metrics.horizontalAdvance(shown.left(edit->cursorPosition()));
            const int start = edit->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x() - before;
            if (start < 0)
                cut << QStringLiteral("edit \"%1\" (%2): its start lies %3 px out of view")
                           .arg(shown, edit->accessibleName())
                           .arg(-start);
        }
        else if (auto* header = qobject_cast<QHeaderView*>(widget))
        {
            if (header->orientation() != Qt::Horizontal || header->model() == nullptr)
                continue;
            const int margin = header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
            const QFontMetrics headerMetrics(header->font());
            for (int section = 0; section < header->count(); ++section)
            {
                const int size = header->sectionSize(section);
                if (header->isSectionHidden(section) || size <= 0)
                    continue;
                const int at = header->sectionViewportPosition(section);
                const int viewWidth = header->viewport()->width();
                if (at >= viewWidth || at + size <= 0)
                    continue; // scrolled out of view
                const QString text = header->model()->headerData(section, Qt::Horizontal).toString();
                if (text.isEmpty())
                    continue;
                const int textWidth = Widest(headerMetrics, text);
                // Where the text lies: a heading partly out of view is cut when its text is.
                const QVariant alignment = header->model()->headerData(section, Qt::Horizontal, Qt::TextAlignmentRole);
                const Qt::Alignment align =
                    alignment.isValid() ? Qt::Alignment(alignment.toInt()) : header->defaultAlignment();
                int left = at + margin;
                if (align & Qt::AlignHCenter)
                    left = at + (size - textWidth) / 2;
                else if (align & Qt::AlignRight)
                    left = at + size - margin - textWidth;
                const bool fitsSection = textWidth + 2 * margin <= size;
                const bool inView = left >= 0 && left + textWidth <= viewWidth;
                if (!fitsSection || !inView)
                    cut << QStringLiteral("heading \"%1\" of %2: needs %3 px, has %4 at %5 (view %6)")
                               .arg(text, header->parentWidget()->accessibleName())
                               .arg(textWidth + 2 * margin)
                               .arg(size)
                               .arg(at)
                               .arg(viewWidth);
            }
        }
    }
    return cut;
}

using Maker = std::function<std::unique_ptr<QWidget>(CDadosCarregados&, const QString& folder)>;

} // namespace

Q_DECLARE_METATYPE(Maker)

class FitTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_folder;
    std::unique_ptr<CDadosCarregados> m_shared;

    // Shows the window and every page of its tabs; the cut texts of each, and a picture.
    QStringList Walk(QWidget* window, const QString& name)
    {
        window->show();
        if (!QTest::qWaitForWindowExposed(window, 30000))
            return {QStringLiteral("%1 never showed").arg(name)};
        QTest::qWait(200);
        QStringList cut;
        QList<QTabWidget*> tabs = window->findChildren<QTabWidget*>();
        QList<QTabBar*> bars;
        for (QTabBar* bar : window->findChildren<QTabBar*>())
            if (qobject_cast<QTabWidget*>(bar->parentWidget()) == nullptr)
                bars << bar;
        const auto look = [&](const QString& page) {
            QTest::qWait(100);
            for (const QString& text : CutTexts(window))
                cut << page + QStringLiteral(": ") + text;
            // Pictures at a larger font are kept beside the others.
            const QByteArray dpi = qgetenv("QT_FONT_DPI");
            const QString prefix = dpi.isEmpty() ? QString() : QStringLiteral("dpi%1-").arg(QString::fromLatin1(dpi));
            window->grab().save(QStringLiteral("%1/%2%3.png").arg(QDir::currentPath(), prefix, page));
        };
        look(name);
        for (QTabWidget* tab : tabs)
            for (int i = 0; i < tab->count(); ++i)
            {
                tab->setCurrentIndex(i);
                look(name + QStringLiteral("-") + tab->tabText(i));
            }
        for (QTabBar* bar : bars)
            for (int i = 0; i < bar->count(); ++i)
            {
                bar->setCurrentIndex(i);
                look(name + QStringLiteral("-") + bar->tabText(i));
            }
        return cut;
    }

  private slots:
    void initTestCase()
    {
        QVERIFY2(QGuiApplication::platformName() == QStringLiteral("xcb"), "run through tests/interface/xsession.sh");
        QVERIFY(m_folder.isValid());
        QVERIFY(QDir().mkpath(m_folder.path() + QStringLiteral("/Log")));
        QVERIFY(tess::test::WriteBytes(
            m_folder.path() + QStringLiteral("/Connections.ini"),
            "[Connection_1]\r\nActive=1\r\nType=3\r\nPort=9001\r\nDescription=Warehouse terminals\r\nTimeout=10\r\n"
            "Tries=3\r\nTimewait=0\r\nApplication1=C:\\Apps\\Import.exe P1 [TERMINAL]\r\nTimeout_Application1=300\r\n"
            "Permissions=0\x08" "4\r\nPermissions_Details=\x08" "C:\\Data\\*\r\n"));
        QVERIFY(tess::test::WriteBytes(m_folder.path() + QStringLiteral("/Products.ini"),
                                       "[Product_1]\r\nCode=NV41\r\nPath=C:\\nv\\\r\n"));
        m_shared = std::make_unique<CDadosCarregados>(m_folder.path().toStdU16String());
    }

    void windowsShowTheirTextsWhole_data()
    {
        QTest::addColumn<Maker>("make");
        const auto row = [](const char* name, Maker make) { QTest::newRow(name) << make; };
        row("main", [](CDadosCarregados& state, const QString&) {
            auto window = std::make_unique<CTessalineInterfaceDlg>(state);
            window->SessionList()->insertRow(0);
            window->SessionList()->show();
            return std::unique_ptr<QWidget>(std::move(window));
        });
        row("connections", [](CDadosCarregados& state, const QString&) {
            return std::unique_ptr<QWidget>(std::make_unique<CConnectionsDialog>(state));
        });
        row("connection-properties", [](CDadosCarregados&, const QString&) {
            auto dialog = std::make_unique<CConnectionPropertiesDialog>();
            return std::unique_ptr<QWidget>(std::move(dialog));
        });
        row("application-properties", [](CDadosCarregados&, const QString&) {
            auto dialog = std::make_unique<CApplicationProperties>();
            dialog->CommandLine = u"C:\\Apps\\Import.exe -x P1 [TERMINAL] [PRODUCT] [VERSION] [USER]";
            dialog->Timeout = 300;
            return std::unique_ptr<QWidget>(std::move(dialog));
        });
        row("permission-properties", [](CDadosCarregados&, const QString&) {
            auto dialog = std::make_unique<CConnectionPermissionPropertiesDialog>();
            dialog->PermissionIndex = 4;
            return std::unique_ptr<QWidget>(std::move(dialog));
        });
        row("permission-properties-http",
            [](CDadosCarregados&, const QString&)
            {
                auto dialog = std::make_unique<CConnectionPermissionPropertiesDialog>();
                dialog->PermissionIndex = 16;
                return std::unique_ptr<QWidget>(std::move(dialog));
            });
        row("products", [](CDadosCarregados& state, const QString&) {
            return std::unique_ptr<QWidget>(std::make_unique<CProductsDialog>(state, false));
        });
        row("product-properties", [](CDadosCarregados& state, const QString&) {
            return std::unique_ptr<QWidget>(std::make_unique<CProductPropertiesDialog>(state));
        });
        row("connections-status", [](CDadosCarregados& state, const QString&) {
            return std::unique_ptr<QWidget>(std::make_unique<CConnectionsStatusDialog>(state, false));
        });
        row("advanced-configuration", [](CDadosCarregados& state, const QString&) {
            return std::unique_ptr<QWidget>(std::make_unique<CConfigurationDialog>(state));
        });
        row("tls-configuration", [](CDadosCarregados&, const QString& folder) {
            return std::unique_ptr<QWidget>(std::make_unique<CTLSConfigurationDialog>(folder, tess::TlsServerSettings{}));
        });
        row("certificate-request", [](CDadosCarregados&, const QString&) {
            return std::unique_ptr<QWidget>(std::make_unique<CCertificateRequestDialog>());
        });
        row("about", [](CDadosCarregados& state, const QString&) {
            return std::unique_ptr<QWidget>(std::make_unique<CAboutDialog>(state));
        });
        row("log-viewer", [](CDadosCarregados& state, const QString&) {
            return std::unique_ptr<QWidget>(std::make_unique<CViewLogDialog>(state));
        });
        row("rc-send-text", [](CDadosCarregados&, const QString&) {
            return std::unique_ptr<QWidget>(std::make_unique<CRCSendTextDialog>(nullptr));
        });
        row("rc-send-file", [](CDadosCarregados&, const QString&) {
            return std::unique_ptr<QWidget>(std::make_unique<CRCSendFileDialog>(nullptr));
        });
        row("rc-get-file", [](CDadosCarregados&, const QString&) {
            return std::unique_ptr<QWidget>(std::make_unique<CRCGetFileDialog>(nullptr));
        });
        row("rc-capture", [](CDadosCarregados&, const QString& folder) {
            return std::unique_ptr<QWidget>(std::make_unique<CRCCaptureDialog>(nullptr, folder));
        });
    }
    void windowsShowTheirTextsWhole()
    {
        QFETCH(Maker, make);
        std::unique_ptr<QWidget> window = make(*m_shared, m_folder.path());
        const QString name = QString::fromLatin1(QTest::currentDataTag());
        QStringList cut;
        // Editors that fill their boxes when they open are opened as their callers do.
        auto* editor = qobject_cast<QDialog*>(window.get());
        if (qobject_cast<CApplicationProperties*>(editor) != nullptr ||
            qobject_cast<CConnectionPermissionPropertiesDialog*>(editor) != nullptr ||
            qobject_cast<CConnectionPropertiesDialog*>(editor) != nullptr ||
            qobject_cast<CProductPropertiesDialog*>(editor) != nullptr)
        {
            QTimer::singleShot(0, editor, [&] {
                cut = Walk(editor, name);
                editor->done(0);
            });
            editor->exec();
        }
        else
        {
            cut = Walk(window.get(), name);
        }
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral("\n"))));
    }
};

QTEST_MAIN(FitTest)
#include "test_interface_fit.moc"
