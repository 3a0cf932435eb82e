// CTessalineInterfaceDlg: the operator's main window. So far it holds the skinned face, the two
// animations and the menu button with "About" and "Exit".
#pragma once

#include "interface/SkinnedDialog.h"

class QLabel;
class QMenu;

namespace tess::ui
{

class CDadosCarregados;
class CPictureEx;

class CTessalineInterfaceDlg : public CMyDialogEx
{
    Q_OBJECT

  public:
    explicit CTessalineInterfaceDlg(CDadosCarregados& sharedState, QWidget* parent = nullptr);

    CPictureEx* WaitingAnimation() const { return m_waiting; }
    CPictureEx* WorkingAnimation() const { return m_working; }

  public slots:
    // A second copy asked for this window: show it, restored, in front.
    void Restore();
    void OnMenuButton();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void LoadAnimations();

    CDadosCarregados& m_sharedState;
    QWidget* m_menuButton = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_stateLine = nullptr;
    CPictureEx* m_waiting = nullptr;
    CPictureEx* m_working = nullptr;
    bool m_menuPressed = false;
    bool m_menuHot = false;
};

} // namespace tess::ui
