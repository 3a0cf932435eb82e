#include "interface/MainWindow.h"

#include "interface/AboutDialog.h"
#include "interface/PictureEx.h"
#include "interface/SharedState.h"
#include "interface/SkinArt.h"

#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>

namespace tess::ui
{

CTessalineInterfaceDlg::CTessalineInterfaceDlg(CDadosCarregados& sharedState, QWidget* parent)
    : CMyDialogEx(parent), m_sharedState(sharedState)
{
    SetShowShadow(false);
    SetCaption(QStringLiteral("Tessaline"));
    CaptionLabel()->clear();
    resize(820, 420);

    m_menuButton = new QWidget(this);
    m_menuButton->setAccessibleName(QStringLiteral("Menu"));
    m_menuButton->setObjectName(QStringLiteral("Menu"));
    m_menuButton->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_menuButton->resize(kGlyphWidth, kGlyphHeight);

    m_title = new QLabel(QStringLiteral("Tessaline"), this);
    m_title->setAccessibleName(QStringLiteral("Product"));
    m_title->setFont(InterfaceFont(18, QFont::Black));
    QPalette grey = m_title->palette();
    grey.setColor(QPalette::WindowText, kCaptionTextColor);
    m_title->setPalette(grey);
    m_title->setGeometry(20, 40, 400, 50);

    m_stateLine = new QLabel(QStringLiteral("Tessaline is ???"), this);
    m_stateLine->setAccessibleName(QStringLiteral("Engine state"));
    m_stateLine->setFont(InterfaceFont(16, QFont::Light));
    m_stateLine->setAlignment(Qt::AlignCenter);
    m_stateLine->setPalette(grey);

    m_waiting = new CPictureEx(this);
    m_waiting->setAccessibleName(QStringLiteral("Waiting animation"));
    m_working = new CPictureEx(this);
    m_working->setAccessibleName(QStringLiteral("Working animation"));
    m_working->hide();
    LoadAnimations();
}

void CTessalineInterfaceDlg::LoadAnimations()
{
    const auto load = [this](CPictureEx* picture, const char16_t* name) {
        if (picture->LoadFile(QString::fromStdU16String(m_sharedState.ProgramFile(name))))
        {
            picture->StartDisplay();
        }
    };
    load(m_waiting, u"TLANM1.TLF");
    load(m_working, u"TLANM2.TLF");
}

void CTessalineInterfaceDlg::resizeEvent(QResizeEvent* event)
{
    CMyDialogEx::resizeEvent(event);
    m_menuButton->move(width() - 3 * kGlyphWidth, 0);
    m_stateLine->setGeometry(10, height() - 120, width() - 20, 40);
    const QSize waiting = m_waiting->size();
    m_waiting->move((width() - waiting.width()) / 2, (height() - waiting.height()) / 2 - 30);
    const QSize working = m_working->size();
    m_working->move((width() - working.width()) / 2, (height() - working.height()) / 2 - 30);
}

void CTessalineInterfaceDlg::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    DrawSkin(painter);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawImage(m_menuButton->geometry(), DrawGlyph(Glyph::Menu, m_menuPressed || m_menuHot));
}

void CTessalineInterfaceDlg::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && m_menuButton->geometry().contains(event->position().toPoint()))
    {
        m_menuPressed = true;
        update(m_menuButton->geometry());
        return;
    }
    CMyDialogEx::mousePressEvent(event);
}

void CTessalineInterfaceDlg::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && m_menuPressed)
    {
        m_menuPressed = false;
        update(m_menuButton->geometry());
        if (m_menuButton->geometry().contains(event->position().toPoint()))
        {
            m_menuHot = false;
            OnMenuButton();
            return;
        }
    }
    CMyDialogEx::mouseReleaseEvent(event);
}

void CTessalineInterfaceDlg::mouseMoveEvent(QMouseEvent* event)
{
    const bool inside = m_menuButton->geometry().contains(event->position().toPoint());
    // Leaving the menu button forgets its press.
    if (inside != m_menuHot || (!inside && m_menuPressed))
    {
        m_menuHot = inside;
        if (!inside)
        {
            m_menuPressed = false;
        }
        update(m_menuButton->geometry());
    }
    CMyDialogEx::mouseMoveEvent(event);
}

void CTessalineInterfaceDlg::OnMenuButton()
{
    QMenu menu(this);
    menu.setAccessibleName(QStringLiteral("Main menu"));
    QAction* about = menu.addAction(QStringLiteral("About"));
    menu.addSeparator();
    QAction* exitAction = menu.addAction(QStringLiteral("Exit"));
    QAction* chosen = menu.exec(mapToGlobal(QPoint(m_menuButton->geometry().left(), 30)));
    if (chosen == about)
    {
        CAboutDialog dialog(m_sharedState, this);
        dialog.exec();
    }
    else if (chosen == exitAction)
    {
        done(0);
    }
}

void CTessalineInterfaceDlg::Restore()
{
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

} // namespace tess::ui
