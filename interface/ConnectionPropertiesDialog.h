// CConnectionPropertiesDialog: every property of one connection on four pages ("Properties",
// "Application1", "Application2", "Permissions"). The opener sets Form, runs it and takes Form
// back only when exec() gave 5 (Save). SaveRefused, when set, is asked last at Save: true (after
// its message) keeps the dialog open with everything the operator entered.
#pragma once

#include "interface/SkinnedDialog.h"
#include "interface/core/ConnectionsFile.h"

#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTabWidget;

namespace tess::ui
{

class CApplicationListPage;
class CConnectionPermissionsPage;

class CConnectionPropertiesDialog : public CMyDialogEx
{
    Q_OBJECT

  public:
    explicit CConnectionPropertiesDialog(QWidget* parent = nullptr);

    ConnectionForm Form;
    // Where the TLS dialog maps and checks its files (the engine's program folder).
    QString ProgramFolder;
    std::function<bool()> SaveRefused;

    int exec() override;

    QMenu* DefaultsMenu() const { return m_defaultsMenu; }

  public slots:
    void OnTypeChange();
    void OnTimeoutTypeChange();
    void OnEncryptionChange();
    void OnTimeoutDefaults(int item);
    void OnConfigureTls();
    void OnSave();

  private:
    void FillForm();
    void ReadForm();

    QTabWidget* m_tabs = nullptr;
    QLineEdit* m_description = nullptr;
    QComboBox* m_type = nullptr;
    QCheckBox* m_active = nullptr;
    QLabel* m_portLabel = nullptr;
    QLineEdit* m_port = nullptr;
    QWidget* m_serial[8] = {};
    QComboBox* m_baudRate = nullptr;
    QComboBox* m_parity = nullptr;
    QComboBox* m_dataBits = nullptr;
    QComboBox* m_stopBits = nullptr;
    QComboBox* m_compression = nullptr;
    QCheckBox* m_tcpNoDelay = nullptr;
    QLabel* m_note = nullptr;
    QComboBox* m_timeoutType = nullptr;
    QLineEdit* m_timeout = nullptr;
    QLineEdit* m_tries = nullptr;
    QLineEdit* m_timewait = nullptr;
    QPushButton* m_defaults = nullptr;
    QMenu* m_defaultsMenu = nullptr;
    QLineEdit* m_password = nullptr;
    QComboBox* m_encryption = nullptr;
    QPushButton* m_configureTls = nullptr;
    CApplicationListPage* m_pages[2] = {};
    CConnectionPermissionsPage* m_permissions = nullptr;
};

} // namespace tess::ui
