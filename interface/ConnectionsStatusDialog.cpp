#include "interface/ConnectionsStatusDialog.h"

#include "common/ConnectionList.h"
#include "common/Ini.h"
#include "common/TextHelpers.h"
#include "common/sqlite/DataBase.h"
#include "interface/ConnectionWidgets.h"
#include "interface/SharedState.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QShowEvent>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

namespace tess::ui
{

namespace
{
enum Column
{
    kId,
    kDescription,
    kType,
    kPort,
    kStatus,
    kSessions,
    kColumns
};
} // namespace

ConnectionStatusTexts StatusTexts(int state, const QString& status, const QString& sessions)
{
    switch (state) {
    case -1:
        return {QStringLiteral("Error: ") + status, QString(), false};
    case 0:
        return {QStringLiteral("Pending: ") + status, QString(), false};
    case 1:
        return {status, sessions, true};
    case 2:
        return {status, QString(), true};
    case 3:
        return {status, QString(), false};
    default:
        return {QStringLiteral("Unknown: ") + status, QString(), false};
    }
}

CConnectionsStatusDialog::CConnectionsStatusDialog(CDadosCarregados& holder, bool closeWhenSettled, QWidget* parent)
    : CMyDialogEx(parent), m_holder(holder), m_closeWhenSettled(closeWhenSettled)
{
    SetCaption(QStringLiteral("Connections Status"));
    setAccessibleName(QStringLiteral("Connections Status"));
    m_model = new CTextTableModel({QStringLiteral("ID"), QStringLiteral("Description"), QStringLiteral("Type"),
                                   QStringLiteral("Port"), QStringLiteral("Status"), QStringLiteral("Active Sessions")},
                                  this);
    m_list = MakeListView(this, QStringLiteral("Connection List"));
    m_list->setModel(m_model);
    auto* exit = new QPushButton(QStringLiteral("Exit"), this);
    exit->setAccessibleName(QStringLiteral("Exit"));
    exit->setAutoDefault(false);
    exit->setMinimumHeight(40);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(exit);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, kDragStripHeight + 8, 12 + kShadowDepth, 12 + kShadowDepth);
    layout->addWidget(m_list);
    layout->addLayout(buttons);
    connect(exit, &QPushButton::clicked, this, [this] { done(0); });
    resize(800, 400);
    SizeColumnsInUnits(m_list, {0, 150, 100, 100, 450, 200});
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    m_timer->setInterval(kRefreshMs);
    connect(m_timer, &QTimer::timeout, this, &CConnectionsStatusDialog::OnTimer);
    LoadConnections();
}

void CConnectionsStatusDialog::LoadConnections()
{
    CIni ini;
    ini.SetFileName(m_holder.ProgramFile(u"Connections.ini"));
    std::vector<QStringList> rows;
    m_loaded.clear();
    // The engine starts the sections from 1 up to the first without Active, and only those with
    // Active=1 are served; each of them writes its status row from its own thread, some time
    // after the start.
    bool reached = true;
    for (int32_t n = 1;; ++n) {
        const std::u16string section = ConnectionSectionName(n);
        const std::u16string description = ini.GetString(section, u"Description", u"");
        if (description.empty())
            break;
        const int32_t type = StringToInt(ini.GetString(section, u"Type", u"3"));
        const QString typeText = type == 1   ? QStringLiteral("Local")
                                 : type == 4 ? QStringLiteral("Bluetooth")
                                             : QStringLiteral("TCP/IP");
        const QString port = type == 4 ? QString() : Q(ini.GetString(section, u"Port", u"0"));
        rows.push_back({Q(IntToString(n)), Q(description), typeText, port, QString(), QString()});
        const std::u16string active = ini.GetString(section, u"Active", kAbsentActive);
        if (!ContinuesConnectionList(active))
            reached = false;
        m_loaded.push_back(reached && IsServedConnection(active));
    }
    m_model->SetRows(std::move(rows));
}

bool CConnectionsStatusDialog::RefreshStatus()
{
    ++m_passes;
    // An empty list has nothing to wait for; otherwise every row with a status row must be
    // settled, and every connection the engine serves must have its row.
    bool settled = true;
    CDataBaseConnection& connection = m_holder.StatusDatabase();
    for (int row = 0; row < m_model->rowCount(); ++row) {
        QStringList texts = m_model->Row(row);
        CDataBaseRecordset recordset(connection);
        // A failed statement (table being recreated, database busy) ends the pass; the next
        // tick tries again. A file that is no database at all (a FIFO, a folder) is said once.
        if (!recordset.Execute(u"Select ConnectionStatus, Status, ActiveSessions From ConnectionsStatus "
                               u"Where ConnectionID=?",
                               {static_cast<int64_t>(StringToInt(U(texts[kId])))}, true)) {
            const std::u16string problem = m_holder.StatusDatabaseProblem();
            if (!problem.empty() && problem != m_problemShown) {
                m_problemShown = problem;
                if (m_messageSink)
                    m_messageSink(Q(problem));
                else
                    QMessageBox::warning(this, QStringLiteral("Tessaline"), Q(problem));
            }
            return false;
        }
        m_problemShown.clear();
        if (!recordset.MoveNext()) {
            // A connection the engine does not load never gets a row and holds nothing open; one
            // it serves has not reported yet.
            if (m_loaded[static_cast<size_t>(row)])
                settled = false;
            continue;
        }
        const ConnectionStatusTexts shown = StatusTexts(StringToInt(recordset.GetFieldValue(0)),
                                                        Q(recordset.GetFieldValue(1)), Q(recordset.GetFieldValue(2)));
        if (!shown.Settled)
            settled = false;
        if (texts[kStatus] != shown.Status || texts[kSessions] != shown.Sessions) {
            texts[kStatus] = shown.Status;
            texts[kSessions] = shown.Sessions;
            m_model->SetRow(row, texts);
        }
    }
    if (settled && m_closeWhenSettled) {
        m_timer->stop();
        done(0);
    }
    return settled;
}

void CConnectionsStatusDialog::showEvent(QShowEvent* event)
{
    CMyDialogEx::showEvent(event);
    if (m_started)
        return;
    m_started = true;
    // The first pass runs once the window is up, so a settled start can close it at once.
    QTimer::singleShot(0, this, &CConnectionsStatusDialog::OnTimer);
}

void CConnectionsStatusDialog::OnTimer()
{
    m_timer->stop();
    RefreshStatus();
    if (isVisible())
        m_timer->start();
}

} // namespace tess::ui
