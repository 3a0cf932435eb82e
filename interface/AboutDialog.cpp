#include "interface/AboutDialog.h"

#include "common/FileHelpers.h"
#include "common/Ini.h"
#include "common/PathMapper.h"
#include "interface/SharedState.h"
#include "interface/SkinArt.h"
#include "interface/core/ElfInfo.h"

#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace tess::ui
{
namespace
{

QString Q(const std::u16string& text)
{
    return QString::fromStdU16String(text);
}

QFrame* Separator(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

} // namespace

CAboutDialog::CAboutDialog(const CDadosCarregados& sharedState, QWidget* parent)
    : CMyDialogEx(parent), m_sharedState(sharedState)
{
    SetCaption(QStringLiteral("About Tessaline"));
    resize(440, 470);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 40, 20, 16);
    layout->setSpacing(6);

    m_logoLabel = new QLabel(this);
    m_logoLabel->setAccessibleName(QStringLiteral("Logo"));
    m_logoLabel->setFixedSize(360, 107);
    m_logoLabel->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_logoLabel, 0, Qt::AlignHCenter);
    layout->addWidget(Separator(this));
    m_description = AddLine(QStringLiteral("Description"));
    m_company = AddLine(QStringLiteral("Company"));
    m_webpage = AddLine(QStringLiteral("Webpage"));
    layout->addWidget(m_description);
    layout->addWidget(m_company);
    layout->addWidget(m_webpage);
    layout->addWidget(Separator(this));
    m_engineVersion = AddLine(QStringLiteral("Engine version"));
    m_interfaceVersion = AddLine(QStringLiteral("Interface version"));
    m_monitorVersion = AddLine(QStringLiteral("Monitor version"));
    layout->addWidget(m_engineVersion);
    layout->addWidget(m_interfaceVersion);
    layout->addWidget(m_monitorVersion);
    layout->addWidget(Separator(this));
    auto* notice = AddLine(QStringLiteral("Notice"));
    notice->setWordWrap(true);
    notice->setText(QStringLiteral("Tessaline connects handheld terminals with the office. "
                                   "This program is protected by copyright law."));
    layout->addWidget(notice);
    layout->addStretch(1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* help = new QPushButton(QStringLiteral("Help"), this);
    help->setAccessibleName(QStringLiteral("Help"));
    help->setDefault(true);
    auto* exitButton = new QPushButton(QStringLiteral("Exit"), this);
    exitButton->setAccessibleName(QStringLiteral("Exit"));
    buttons->addWidget(help);
    buttons->addWidget(exitButton);
    layout->addLayout(buttons);
    connect(help, &QPushButton::clicked, this, &CAboutDialog::OnHelp);
    connect(exitButton, &QPushButton::clicked, this, [this] { done(0); });
    Fill();
}

QLabel* CAboutDialog::AddLine(const QString& accessibleName)
{
    auto* label = new QLabel(this);
    label->setAccessibleName(accessibleName);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

void CAboutDialog::Fill()
{
    const auto version = [this](const char16_t* file) {
        return Q(GetFileVersionText(m_sharedState.ProgramFile(file)));
    };
    m_engineVersion->setText(QStringLiteral("Engine version: ") + version(u"TessalineEngine"));
    m_interfaceVersion->setText(QStringLiteral("Interface version: ") + version(u"TessalineInterface"));
    m_monitorVersion->setText(QStringLiteral("Monitor version: ") + version(u"TessalineMonitor"));

    const std::u16string oemFolder = m_sharedState.ProgramFile(u"OEM");
    CIni ini;
    ini.SetFileName(AddTrailingSeparator(oemFolder) + u"OEM.ini");
    m_description->setText(QStringLiteral("Description: ") + Q(ini.GetString(u"OEM", u"Description", u"Tessaline")));
    m_company->setText(QStringLiteral("Company: ") +
                       Q(ini.GetString(u"OEM", u"Company", kDefaultCompany.toStdU16String())));
    m_webpage->setText(Q(ini.GetString(u"OEM", u"Webpage", kDefaultWebpage.toStdU16String())));

    m_logo = DrawProductLogo(m_logoLabel->width(), m_logoLabel->height());
    const std::u16string logo = ini.GetString(u"OEM", u"ProductLogo", u"");
    if (!logo.empty())
    {
        std::u16string path;
        if (logo.find_first_of(u"\\/") == std::u16string::npos)
        {
            path = AddTrailingSeparator(oemFolder) + logo;
        }
        else
        {
            // A path of its own: Windows forms go through the program's drive table.
            PathMapper mapper;
            mapper.LoadDrives(m_sharedState.ProgramFile(u"Configurations.ini"));
            path = mapper.MapPath(logo, u"").path;
        }
        // A logo that cannot be loaded leaves the picture empty.
        m_logo = path.empty() ? QImage() : QImage(Q(path));
        if (!m_logo.isNull())
        {
            // A branding logo is shown at its own size.
            m_logoLabel->setFixedSize(m_logo.size());
        }
    }
    m_logoLabel->setPixmap(m_logo.isNull() ? QPixmap() : QPixmap::fromImage(m_logo));
}

void CAboutDialog::OnHelp()
{
    QDesktopServices::openUrl(QUrl(kHelpUrl));
}

} // namespace tess::ui
