// The manual dialog of the Ferrowell program: shown when it starts without arguments on a
// display; builds the command line from a terminal number and the two process boxes.
#pragma once

#include <QDialog>
#include <QString>

class QCheckBox;
class QLineEdit;

namespace tess::driver
{

class CFerrowellDlg : public QDialog
{
  public:
    // Dialog results: OK ends with 2, Cancel with 0.
    static constexpr int kOkResult = 2;

    explicit CFerrowellDlg(QWidget* parent = nullptr);
    // The command line built by OK; empty after Cancel.
    const QString& CommandLine() const { return m_commandLine; }

    void OnOkButton();
    void OnCancelButton();
    void reject() override { OnCancelButton(); }

  private:
    void ShowAbout();
    QString m_commandLine;
    QLineEdit* m_terminal = nullptr;
    QCheckBox* m_toPC = nullptr;
    QCheckBox* m_toPDA = nullptr;
};

// Runs the dialog modally; the command line it gives (empty on Cancel).
QString RunManualDialog();

} // namespace tess::driver
