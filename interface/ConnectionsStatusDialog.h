// CConnectionsStatusDialog: the live state of every connection of Connections.ini while the
// engine runs, read from the engine's ConnectionsStatus table every 500 ms. It never writes.
// After a start the main window opens it with closeWhenSettled, so it disappears once every
// connection is active or disabled.
#pragma once

#include "interface/SkinnedDialog.h"

#include <QStringList>

#include <functional>
#include <string>

#include <vector>

class QTableView;
class QTimer;

namespace tess::ui
{

class CDadosCarregados;
class CTextTableModel;

class CConnectionsStatusDialog : public CMyDialogEx
{
    Q_OBJECT

  public:
    CConnectionsStatusDialog(CDadosCarregados& holder, bool closeWhenSettled, QWidget* parent = nullptr);

    // Fills the rows from Connections.ini (read once per window).
    void LoadConnections();
    // One pass over all rows; true when every status row is in state 1 or 2 and every connection
    // the engine serves (Active=1) has one (an empty list counts as settled). With
    // closeWhenSettled a settled pass ends the dialog.
    bool RefreshStatus();

    QTableView* List() const { return m_list; }
    // Messages go to a box unless a test takes them.
    void SetMessageSink(std::function<void(const QString&)> sink) { m_messageSink = std::move(sink); }
    bool CloseWhenSettled() const { return m_closeWhenSettled; }
    int PassCount() const { return m_passes; }

    static constexpr int kRefreshMs = 500;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void OnTimer();

    CDadosCarregados& m_holder;
    bool m_closeWhenSettled;
    QTableView* m_list = nullptr;
    CTextTableModel* m_model = nullptr;
    std::vector<bool> m_loaded; // per row: the engine serves this connection
    QTimer* m_timer = nullptr;
    bool m_started = false;
    int m_passes = 0;
    std::function<void(const QString&)> m_messageSink;
    std::u16string m_problemShown; // said once, again only when it changes
};

// The texts of the Status and Active Sessions cells and whether the state counts as settled.
struct ConnectionStatusTexts
{
    QString Status;
    QString Sessions;
    bool Settled = false;
};
ConnectionStatusTexts StatusTexts(int state, const QString& status, const QString& sessions);

} // namespace tess::ui
