// CViewLogDialog: browses the engine's log database (Log/LogDB.sdf) read-only and follows the rows
// the engine keeps adding. A refresh with an unchanged statement fetches only rows whose rowid is
// above the largest one shown; a table whose rowids fell below that (purged) is reloaded in full.
#pragma once

#include "common/sqlite/DataBase.h"
#include "interface/SkinnedDialog.h"

#include <QAbstractTableModel>
#include <QString>

#include <array>
#include <functional>
#include <string>
#include <vector>

class QCheckBox;
class QDateEdit;
class QLineEdit;
class QMenu;
class QPushButton;
class QTableView;
class QTimer;

namespace tess::ui
{

class CDadosCarregados;

// The list's rows: Terminal, Date, Time, Description, Details, Session ID, InternalID as shown.
class CLogTableModel : public QAbstractTableModel
{
    Q_OBJECT

  public:
    using Row = std::array<QString, 7>;
    using QAbstractTableModel::QAbstractTableModel;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    void Clear();
    // One reset for a whole load.
    void Reset(std::vector<Row> rows);
    // New rows in their order, at the bottom or (atTop) each one above the previous.
    void Insert(std::vector<Row> rows, bool atTop);
    const Row& RowAt(int row) const { return m_rows[static_cast<size_t>(row)]; }

  private:
    std::vector<Row> m_rows;
};

// The filter pieces the context menu adds: a number stays a number, anything else is an SQL
// literal with its quotes doubled.
QString AddTerminalToFilter(const QString& where, const QString& terminal);
QString AddSessionToFilter(const QString& where, const QString& sessionId);

class CViewLogDialog : public CMyDialogEx
{
    Q_OBJECT

  public:
    static constexpr int kMinInterval = 100;
    static constexpr int kMaxInterval = 1000;

    explicit CViewLogDialog(CDadosCarregados& sharedState, QWidget* parent = nullptr);
    ~CViewLogDialog() override;

    // Opens the log database and starts following; false (after the message, with the dialog
    // ended) when it cannot be opened.
    bool Initialise();
    // Messages go to a box unless a test takes them.
    void SetMessageSink(std::function<void(const QString&)> sink) { m_messageSink = std::move(sink); }

    int RefreshInterval() const { return m_refreshInterval; }
    bool RefreshTimerActive() const;
    CLogTableModel* Model() const { return m_model; }
    // The statement of the last full load.
    const std::u16string& LastQuery() const { return m_lastQuery; }
    // The menu a right click on `index` shows (the caller owns it).
    QMenu* CreateContextMenu(const QModelIndex& index);

  public slots:
    void OnExecuteQuery();
    void RefreshLog();

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    // Shows the newest row in full: the last, or the first with bottom to top.
    void ScrollToNewest();
    void SizeColumns();
    void OnTimer();
    void OnAutoRefresh();
    void OnFilterChange();
    void StepDate(QDateEdit* edit, int days);
    void StopAutoRefresh();
    void StartTimer();
    std::u16string FilterText() const;
    std::u16string BuildStatement() const;
    QString RowText(int row) const;
    void AddToFilter(const QString& where);
    void ShowMessage(const QString& text);

    CDadosCarregados& m_sharedState;
    CDataBaseConnection m_connection;
    CLogTableModel* m_model = nullptr;
    QTableView* m_list = nullptr;
    QDateEdit* m_fromDate = nullptr;
    QDateEdit* m_toDate = nullptr;
    QCheckBox* m_bottomToTop = nullptr;
    QCheckBox* m_autoRefresh = nullptr;
    QLineEdit* m_query = nullptr;
    QLineEdit* m_where = nullptr;
    QLineEdit* m_orderBy = nullptr;
    QTimer* m_timer = nullptr;
    int m_refreshInterval = kMinInterval;
    std::u16string m_lastQuery;
    int64_t m_largestRowid = 0;
    std::function<void(const QString&)> m_messageSink;
};

// What the main window's "View Log Database" calls: runs the viewer modally.
int RunViewLogDialog(CDadosCarregados& sharedState, QWidget* parent);

} // namespace tess::ui
