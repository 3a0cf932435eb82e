#include "driver/dialog/FerrowellDialog.h"

#include "driver/FerrowellProgram.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QRegularExpressionValidator>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace tess::driver
{

CFerrowellDlg::CFerrowellDlg(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Ferrowell"));
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(QStringLiteral("Ferrowell Manual Mode"), this);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);

    auto* row = new QHBoxLayout();
    auto* label = new QLabel(QStringLiteral("Terminal"), this);
    m_terminal = new QLineEdit(QStringLiteral("1"), this);
    m_terminal->setAccessibleName(QStringLiteral("Terminal"));
    // Digits only; the range is checked on OK so that the user is told.
    m_terminal->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), m_terminal));
    label->setBuddy(m_terminal);
    row->addWidget(label);
    row->addWidget(m_terminal);
    layout->addLayout(row);

    m_toPC = new QCheckBox(QStringLiteral(" Execute ToPC"), this);
    m_toPC->setAccessibleName(QStringLiteral("Execute ToPC"));
    m_toPDA = new QCheckBox(QStringLiteral(" Execute ToPDA"), this);
    m_toPDA->setAccessibleName(QStringLiteral("Execute ToPDA"));
    layout->addWidget(m_toPC);
    layout->addWidget(m_toPDA);

    auto* buttons = new QHBoxLayout();
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setAccessibleName(QStringLiteral("OK"));
    ok->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setAccessibleName(QStringLiteral("Cancel"));
    auto* about = new QPushButton(QStringLiteral("&About Ferrowell..."), this);
    about->setAccessibleName(QStringLiteral("About Ferrowell"));
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    layout->addWidget(about);
    connect(ok, &QPushButton::clicked, this, [this] { OnOkButton(); });
    connect(cancel, &QPushButton::clicked, this, [this] { OnCancelButton(); });
    connect(about, &QPushButton::clicked, this, [this] { ShowAbout(); });
}

void CFerrowellDlg::OnOkButton()
{
    bool ok = false;
    const int terminal = m_terminal->text().toInt(&ok);
    if (!ok || terminal < 0 || terminal > 9999)
    {
        auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Ferrowell"),
                                    QStringLiteral("Please enter an integer between 0 and 9999."), QMessageBox::Ok, this);
        box->setAccessibleName(QStringLiteral("Range message"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
        m_terminal->setFocus();
        return;
    }
    m_commandLine = QString::fromStdU16String(ManualCommandLine(terminal, m_toPC->isChecked(), m_toPDA->isChecked()));
    done(kOkResult);
}

void CFerrowellDlg::OnCancelButton()
{
    m_commandLine.clear();
    done(0);
}

void CFerrowellDlg::ShowAbout()
{
    QMessageBox about(QMessageBox::Information, QStringLiteral("About Ferrowell"),
                      QStringLiteral("Ferrowell Version 4.0.0"), QMessageBox::Ok, this);
    about.exec();
}

QString RunManualDialog()
{
    CFerrowellDlg dialog;
    if (dialog.exec() == CFerrowellDlg::kOkResult)
        return dialog.CommandLine();
    return {};
}

} // namespace tess::driver
