// CAboutDialog: versions and widths of the three programs in the program folder, the
// description, company, web and logo lines (replaceable through OEM/OEM.ini) and a Help button.
#pragma once

#include "interface/SkinnedDialog.h"

#include <QImage>
#include <QString>

class QLabel;
class QPushButton;

namespace tess::ui
{

class CDadosCarregados;

inline const QString kDefaultCompany = QStringLiteral("Orrinwave");
inline const QString kDefaultWebpage = QStringLiteral("https://www.orrinwave.com/tessaline");
inline const QString kHelpUrl = QStringLiteral("https://www.orrinwave.com/tessaline/help");

class CAboutDialog : public CMyDialogEx
{
    Q_OBJECT

  public:
    explicit CAboutDialog(const CDadosCarregados& sharedState, QWidget* parent = nullptr);

    // The logo shown (the built-in one, the branding file's, or none when that file failed).
    const QImage& Logo() const { return m_logo; }

  private slots:
    void OnHelp();

  private:
    void Fill();
    QLabel* AddLine(const QString& accessibleName);

    const CDadosCarregados& m_sharedState;
    QImage m_logo;
    QLabel* m_logoLabel = nullptr;
    QLabel* m_description = nullptr;
    QLabel* m_company = nullptr;
    QLabel* m_webpage = nullptr;
    QLabel* m_engineVersion = nullptr;
    QLabel* m_interfaceVersion = nullptr;
    QLabel* m_monitorVersion = nullptr;
};

} // namespace tess::ui
