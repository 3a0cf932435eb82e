#include "interface/ConnectionsDialog.h"

#include "common/Ini.h"
#include "common/SecuritySettings.h"
#include "interface/ConnectionPropertiesDialog.h"
#include "interface/ConnectionWidgets.h"
#include "interface/EngineControl.h"
#include "interface/SharedState.h"
#include "interface/core/ConnectionsFile.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QShowEvent>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

namespace tess::ui
{

CConnectionsDialog::CConnectionsDialog(CDadosCarregados& holder, QWidget* parent)
    : CMyDialogEx(parent), m_holder(holder)
{
    SetCaption(QStringLiteral("Connections"));
    setAccessibleName(QStringLiteral("Connections"));
    QStringList headings{QStringLiteral("ID"),     QStringLiteral("Active"),  QStringLiteral("Description"),
                         QStringLiteral("Type"),   QStringLiteral("Port"),    QStringLiteral("Timeout"),
                         QStringLiteral("Retries"), QStringLiteral("Timewait")};
    m_model = new CTextTableModel(headings, this);
    m_list = MakeListView(this, QStringLiteral("Connection List"));
    m_list->setModel(m_model);
    LayOutListEditor(this, m_list, [this] { OnNew(); }, [this] { OnModify(); }, [this] { OnDelete(); });
    resize(800, 480);
    // ID hidden; the seven visible columns together take the list's width.
    SizeColumnsInUnits(m_list, {0, 100, 300, 150, 150, 100, 100, 100});
    m_running = [this] { return EngineRunningIn(m_holder); };
    LoadConnectionsFile();
}

std::u16string CConnectionsDialog::ConnectionsPath() const { return m_holder.ProgramFile(u"Connections.ini"); }

std::u16string CConnectionsDialog::ConnectionKey() const
{
    const std::u16string path = m_holder.ProgramFile(u"Configurations.ini");
    return LoadSecuritySettings([&path](std::u16string_view section, std::u16string_view key, std::u16string_view def) {
               CIni ini;
               ini.SetFileName(path);
               return ini.GetString(section, key, def);
           })
        .Settings.ConnectionKey;
}

bool CConnectionsDialog::LoadConnectionsFile()
{
    m_file = tess::LoadConnectionsFile(ConnectionsPath());
    ShowRows();
    return true;
}

void CConnectionsDialog::ShowRows()
{
    std::vector<QStringList> rows;
    for (size_t i = 0; i < m_file.Items.size(); ++i) {
        QStringList row{QString::number(i + 1)};
        for (const auto& text : ConnectionColumns(m_file.Items[i]))
            row << Q(text);
        rows.push_back(row);
    }
    m_model->SetRows(std::move(rows));
}

bool CConnectionsDialog::SaveConnectionsFile()
{
    std::u16string error;
    if (!tess::SaveConnectionsFile(ConnectionsPath(), m_file, error)) {
        ShowOkMessage(this, QStringLiteral("Error saving configuration!\r\n") + Q(error));
        return false;
    }
    return true;
}

bool CConnectionsDialog::RefusedChange(QWidget* over)
{
    if (!m_file.Problem.empty()) {
        ShowOkMessage(over, Q(UnreadableFileMessage(ConnectionsPath(), m_file.Problem)));
        return true;
    }
    if (m_running && m_running()) {
        ShowOkMessage(over, EngineRunningRefusal());
        return true;
    }
    return false;
}

void CConnectionsDialog::showEvent(QShowEvent* event)
{
    CMyDialogEx::showEvent(event);
    if (m_noticeShown || (m_file.Kept.empty() && m_file.Problem.empty()))
        return;
    m_noticeShown = true;
    if (!m_file.Problem.empty()) {
        QTimer::singleShot(0, this,
                           [this] { ShowOkMessage(this, Q(UnreadableFileMessage(ConnectionsPath(), m_file.Problem))); });
        return;
    }
    QTimer::singleShot(0, this, [this] {
        QString text = QStringLiteral("Connections.ini holds sections that are not connections of this list. They "
                                      "are kept after the list, and the engine does not start them:");
        for (const auto& name : KeptSectionNames(m_file, ConnectionsLayout(), m_file.Items.size()))
            text += QStringLiteral("\r\n[") + Q(name) + QStringLiteral("]");
        ShowOkMessage(this, text);
    });
}

void CConnectionsDialog::OnNew()
{
    if (RefusedChange(this))
        return;
    CConnectionPropertiesDialog dialog(this);
    dialog.ProgramFolder = Q(m_holder.ProgramFolder());
    dialog.Form = FormFromRecord(NewConnectionRecord(), ConnectionKey());
    // Asked at its Save: a refusal keeps the dialog open with the operator's edit.
    dialog.SaveRefused = [this, &dialog] { return RefusedChange(&dialog); };
    if (dialog.exec() != 5)
        return;
    // A new Bluetooth connection has no port (its box was hidden).
    if (dialog.Form.TypeIndex == 2)
        dialog.Form.Port.clear();
    ConnectionRecord record = NewConnectionRecord();
    RecordFromForm(dialog.Form, record, ConnectionKey());
    m_file.Items.push_back(std::move(record));
    ShowRows();
    SaveConnectionsFile();
}

void CConnectionsDialog::OnModify()
{
    const int row = SelectedRow(m_list);
    if (row < 0 || RefusedChange(this))
        return;
    ConnectionRecord& record = m_file.Items[static_cast<size_t>(row)];
    const std::u16string key = ConnectionKey();
    CConnectionPropertiesDialog dialog(this);
    dialog.ProgramFolder = Q(m_holder.ProgramFolder());
    dialog.Form = FormFromRecord(record, key);
    if (dialog.Form.PasswordUnreadable)
        ShowOkMessage(this, QStringLiteral("The stored password of this connection cannot be read with the "
                                           "connection key of this installation, and the engine refuses it.\r\n"
                                           "Please enter the password again."));
    dialog.SaveRefused = [this, &dialog] { return RefusedChange(&dialog); };
    if (dialog.exec() != 5)
        return;
    RecordFromForm(dialog.Form, record, key);
    ShowRows();
    SelectRow(m_list, row);
    SaveConnectionsFile();
}

void CConnectionsDialog::OnDelete()
{
    const int row = SelectedRow(m_list);
    if (row < 0 || !AskYesNo(this, QStringLiteral("Do you want to delete this line?")) || RefusedChange(this))
        return;
    m_file.Items.erase(m_file.Items.begin() + row);
    ShowRows();
    SaveConnectionsFile();
}

} // namespace tess::ui
