#include "interface/ViewLogDialog.h"
#include "interface/ConnectionWidgets.h"

#include "common/DateHelpers.h"
#include "common/sqlite/Schema.h"
#include "interface/Clipboard.h"
#include "interface/SharedState.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateEdit>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QResizeEvent>
#include <QShowEvent>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace tess::ui
{
namespace
{

constexpr int kRightMargin = 10;
constexpr int kBottomMargin = 10;
// Column widths in tenths of u (u = list client width / 10).
// Column widths in hundredths of a tenth of the list's width; a heading that would not fit its
// column takes room from Details.
const std::vector<int> kColumnHundredths = {80, 120, 120, 500, 900, 200, 100};

const char16_t* const kDefaultQuery =
    u"Select Terminal, Date, Time, Description, AdditionalErrorDescription, SessionID, InternalID From Log";
const char16_t* const kDefaultWhere = u"Date>='[FROM_DATE]' And Date<='[TO_DATE]'";
const char16_t* const kDefaultOrderBy = u"Date, Time";

QString SqlLiteral(const QString& text)
{
    QString doubled = text;
    doubled.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + doubled + QLatin1Char('\'');
}

QString AppendCondition(const QString& where, const QString& condition)
{
    return where.isEmpty() ? condition : where + QStringLiteral(" And ") + condition;
}

// The select list with rowid in front, so following needs no offset.
std::u16string WithRowid(const std::u16string& query, bool& added)
{
    added = false;
    QString q = Q(query);
    const QString select = QStringLiteral("select ");
    if (q.left(select.size()).compare(select, Qt::CaseInsensitive) == 0)
    {
        added = true;
        return U(q.left(select.size()) + QStringLiteral("rowid, ") + q.mid(select.size()));
    }
    return query;
}

void ReplaceAll(std::u16string& text, std::u16string_view from, const std::u16string& to)
{
    for (size_t at = text.find(from); at != std::u16string::npos; at = text.find(from, at + to.size()))
    {
        text.replace(at, from.size(), to);
    }
}

} // namespace

int CLogTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int CLogTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 7;
}

QVariant CLogTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || role != Qt::DisplayRole || index.row() >= rowCount())
    {
        return {};
    }
    return m_rows[static_cast<size_t>(index.row())][static_cast<size_t>(index.column())];
}

QVariant CLogTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    static const char* const kHeadings[7] = {"Terminal", "Date", "Time", "Description", "Details", "Session ID",
                                             "InternalID"};
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < 7)
    {
        return QString::fromLatin1(kHeadings[section]);
    }
    if (orientation == Qt::Horizontal && role == Qt::TextAlignmentRole)
    {
        return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    }
    return QAbstractTableModel::headerData(section, orientation, role);
}

void CLogTableModel::Clear()
{
    Reset({});
}

void CLogTableModel::Reset(std::vector<Row> rows)
{
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

void CLogTableModel::Insert(std::vector<Row> rows, bool atTop)
{
    if (rows.empty())
    {
        return;
    }
    const int count = static_cast<int>(rows.size());
    if (atTop)
    {
        beginInsertRows(QModelIndex(), 0, count - 1);
        m_rows.insert(m_rows.begin(), std::make_move_iterator(rows.rbegin()), std::make_move_iterator(rows.rend()));
    }
    else
    {
        const int first = rowCount();
        beginInsertRows(QModelIndex(), first, first + count - 1);
        m_rows.insert(m_rows.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    }
    endInsertRows();
}

QString AddTerminalToFilter(const QString& where, const QString& terminal)
{
    bool number = false;
    terminal.toLongLong(&number);
    return AppendCondition(where, QStringLiteral("Terminal=") + (number ? terminal : SqlLiteral(terminal)));
}

QString AddSessionToFilter(const QString& where, const QString& sessionId)
{
    return AppendCondition(where, QStringLiteral("SessionID=") + SqlLiteral(sessionId));
}

CViewLogDialog::CViewLogDialog(CDadosCarregados& sharedState, QWidget* parent)
    : CMyDialogEx(parent), m_sharedState(sharedState)
{
    SetShowMaximizeButton(true);
    SetCaption(QStringLiteral("View Log"));
    resize(900, 650);

    auto named = [](QWidget* widget, const char* name) {
        widget->setAccessibleName(QString::fromLatin1(name));
        return widget;
    };
    auto button = [this, &named](const char* text, const char* name) {
        auto* b = new QPushButton(QString::fromLatin1(text), this);
        named(b, name);
        b->setAutoDefault(false);
        return b;
    };
    auto dateEdit = [this, &named](const char* name) {
        auto* edit = new QDateEdit(this);
        named(edit, name);
        edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
        edit->setCalendarPopup(true);
        edit->setDateRange(QDate(1970, 1, 1), QDate(3000, 12, 31));
        return edit;
    };

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, kDragStripHeight + 8, kRightMargin, kBottomMargin);

    auto* dates = new QGridLayout();
    m_fromDate = dateEdit("From");
    m_toDate = dateEdit("To");
    QPushButton* fromPrevious = button("<", "From previous day");
    QPushButton* fromNext = button(">", "From next day");
    QPushButton* toPrevious = button("<", "To previous day");
    QPushButton* toNext = button(">", "To next day");
    m_bottomToTop = new QCheckBox(QStringLiteral("Bottom to top"), this);
    named(m_bottomToTop, "Bottom to top");
    m_autoRefresh = new QCheckBox(QStringLiteral("Auto Refresh"), this);
    named(m_autoRefresh, "Auto Refresh");
    dates->addWidget(new QLabel(QStringLiteral("From:"), this), 0, 0);
    dates->addWidget(m_fromDate, 0, 1);
    dates->addWidget(fromPrevious, 0, 2);
    dates->addWidget(fromNext, 0, 3);
    dates->addWidget(new QLabel(QStringLiteral("To:"), this), 1, 0);
    dates->addWidget(m_toDate, 1, 1);
    dates->addWidget(toPrevious, 1, 2);
    dates->addWidget(toNext, 1, 3);
    dates->setColumnStretch(4, 1);
    dates->addWidget(m_bottomToTop, 0, 5, Qt::AlignRight);
    dates->addWidget(m_autoRefresh, 1, 5, Qt::AlignRight);
    layout->addLayout(dates);

    m_model = new CLogTableModel(this);
    m_list = new QTableView(this);
    named(m_list, "Log");
    m_list->setModel(m_model);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setShowGrid(true);
    m_list->verticalHeader()->hide();
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    SizeColumnsInUnits(m_list, kColumnHundredths);
    layout->addWidget(m_list, 1);

    auto* edits = new QGridLayout();
    auto addEdit = [this, edits, &named](int row, const char* label, const char* name) {
        auto* edit = new QLineEdit(this);
        named(edit, name);
        edits->addWidget(new QLabel(QString::fromLatin1(label), this), row, 0);
        edits->addWidget(edit, row, 1);
        return edit;
    };
    m_query = addEdit(0, "Query:", "Query");
    m_query->setReadOnly(true);
    m_where = addEdit(1, "Where:", "Where");
    m_orderBy = addEdit(2, "Order By:", "Order By");
    layout->addLayout(edits);

    auto* buttons = new QHBoxLayout();
    QPushButton* execute = button("Execute Query", "Execute Query");
    QPushButton* exitButton = button("Exit", "Exit");
    buttons->addWidget(execute);
    buttons->addStretch(1);
    buttons->addWidget(exitButton);
    layout->addLayout(buttons);

    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &CViewLogDialog::OnTimer);
    connect(exitButton, &QPushButton::clicked, this, [this] { done(0); });
    connect(execute, &QPushButton::clicked, this, &CViewLogDialog::OnExecuteQuery);
    connect(m_autoRefresh, &QCheckBox::clicked, this, &CViewLogDialog::OnAutoRefresh);
    // Only the operator's own switch empties the statement, so the next refresh reloads in order.
    connect(m_bottomToTop, &QCheckBox::clicked, this, [this] { m_lastQuery.clear(); });
    connect(fromPrevious, &QPushButton::clicked, this, [this] { StepDate(m_fromDate, -1); });
    connect(fromNext, &QPushButton::clicked, this, [this] { StepDate(m_fromDate, 1); });
    connect(toPrevious, &QPushButton::clicked, this, [this] { StepDate(m_toDate, -1); });
    connect(toNext, &QPushButton::clicked, this, [this] { StepDate(m_toDate, 1); });
    // textEdited comes from typing only; setText by the program leaves auto refresh alone.
    connect(m_where, &QLineEdit::textEdited, this, &CViewLogDialog::OnFilterChange);
    connect(m_orderBy, &QLineEdit::textEdited, this, &CViewLogDialog::OnFilterChange);
    connect(m_list, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        std::unique_ptr<QMenu> menu(CreateContextMenu(m_list->indexAt(at)));
        menu->exec(m_list->viewport()->mapToGlobal(at));
    });
}

CViewLogDialog::~CViewLogDialog() = default;

void CViewLogDialog::resizeEvent(QResizeEvent* event)
{
    CMyDialogEx::resizeEvent(event);
    SizeColumns();
}

// A resize before the first show reaches the list only when it is shown: size again then.
void CViewLogDialog::showEvent(QShowEvent* event)
{
    CMyDialogEx::showEvent(event);
    SizeColumns();
    // Rows loaded while hidden were scrolled against a list without its size.
    ScrollToNewest();
}

void CViewLogDialog::SizeColumns()
{
    if (layout() != nullptr)
    {
        // The list takes its size now; its columns follow every size it gets.
        layout()->activate();
    }
}

void CViewLogDialog::ScrollToNewest()
{
    if (m_model->rowCount() == 0)
    {
        return;
    }
    // The scroll range follows new rows only at the view's next layout: lay out now, or a fresh
    // load stays at the top.
    m_list->doItemsLayout();
    m_list->scrollTo(m_model->index(m_bottomToTop->isChecked() ? 0 : m_model->rowCount() - 1, 0),
                     QAbstractItemView::EnsureVisible);
}

bool CViewLogDialog::Initialise()
{
    const QDate today = QDate::currentDate();
    m_fromDate->setDate(today);
    m_toDate->setDate(today);
    m_query->setText(Q(kDefaultQuery));
    m_where->setText(Q(kDefaultWhere));
    m_orderBy->setText(Q(kDefaultOrderBy));
    m_bottomToTop->setChecked(false);
    m_autoRefresh->setChecked(true);
    m_lastQuery.clear();

    // Read-only: the viewer never makes the file nor writes to it; the journal mode is the engine's.
    const std::u16string path = m_sharedState.ProgramFolder() + u"/Log/" + LogDatabaseName;
    if (!m_connection.OpenReadOnly(path))
    {
        // With the reason: a FIFO or a planted link in the file's place is refused, never waited on.
        ShowMessage(QStringLiteral("Error connecting to log database or database no available!\r\n") +
                    QString::fromStdU16String(m_connection.GetLastOpenError()));
        done(0);
        return false;
    }
    m_connection.SetBusyTimeout(5000);
    StartTimer();
    return true;
}

bool CViewLogDialog::RefreshTimerActive() const
{
    return m_timer->isActive();
}

void CViewLogDialog::StartTimer()
{
    m_timer->start(m_refreshInterval);
}

void CViewLogDialog::StopAutoRefresh()
{
    m_timer->stop();
    m_autoRefresh->setChecked(false);
}

void CViewLogDialog::OnTimer()
{
    m_timer->stop();
    RefreshLog();
    if (m_autoRefresh->isChecked())
    {
        StartTimer();
    }
}

void CViewLogDialog::OnAutoRefresh()
{
    if (m_autoRefresh->isChecked())
    {
        StartTimer();
    }
    else
    {
        m_timer->stop();
    }
}

void CViewLogDialog::OnFilterChange()
{
    if (m_autoRefresh->isChecked())
    {
        StopAutoRefresh();
    }
}

void CViewLogDialog::OnExecuteQuery()
{
    m_lastQuery.clear();
    RefreshLog();
}

void CViewLogDialog::StepDate(QDateEdit* edit, int days)
{
    const std::u16string stepped = AddDaysToDate(U(edit->date().toString(QStringLiteral("yyyyMMdd"))), days);
    const QDate date = QDate::fromString(Q(stepped), QStringLiteral("yyyyMMdd"));
    if (date.isValid() && stepped != u"00000000")
    {
        edit->setDate(date);
    }
}

std::u16string CViewLogDialog::FilterText() const
{
    std::u16string where = U(m_where->text());
    ReplaceAll(where, u"[FROM_DATE]", U(m_fromDate->date().toString(QStringLiteral("yyyyMMdd"))));
    ReplaceAll(where, u"[TO_DATE]", U(m_toDate->date().toString(QStringLiteral("yyyyMMdd"))));
    return where;
}

std::u16string CViewLogDialog::BuildStatement() const
{
    std::u16string statement = U(m_query->text());
    const std::u16string where = FilterText();
    if (!where.empty())
    {
        statement += u" Where " + where;
    }
    const std::u16string orderBy = U(m_orderBy->text());
    if (!orderBy.empty())
    {
        statement += u" Order By " + orderBy;
    }
    return statement;
}

void CViewLogDialog::RefreshLog()
{
    const std::u16string statement = BuildStatement();
    bool follow = !m_lastQuery.empty() && statement == m_lastQuery;
    if (follow && m_largestRowid > 0)
    {
        // A purge that emptied the table lets new rows take rowids below the ones shown.
        CDataBaseRecordset largest(m_connection);
        if (largest.Execute(u"Select max(rowid) From Log", true) && largest.MoveNext() &&
            (largest.IsFieldNull(0) || Q(largest.GetFieldValue(0)).toLongLong() < m_largestRowid))
        {
            follow = false;
        }
    }

    // The filter keeps its own parentheses, so an "Or" inside it cannot escape the rowid bound.
    const std::u16string where = FilterText();
    bool hasRowid = false;
    std::u16string sql = WithRowid(U(m_query->text()), hasRowid);
    const std::u16string bound = u"rowid > " + QString::number(m_largestRowid).toStdU16String();
    if (!where.empty())
    {
        sql += u" Where (" + where + u")";
        if (follow && hasRowid)
        {
            sql += u" And " + bound;
        }
    }
    else if (follow && hasRowid)
    {
        sql += u" Where " + bound;
    }
    if (!m_orderBy->text().isEmpty())
    {
        sql += u" Order By " + U(m_orderBy->text());
    }
    // Without rowid in the select list a follow cannot tell new rows: reload.
    follow = follow && hasRowid;

    if (!follow)
    {
        m_model->Clear();
        m_largestRowid = 0;
        m_lastQuery = statement;
    }

    CDataBaseRecordset records(m_connection);
    if (!records.Execute(sql, true))
    {
        if (!follow)
        {
            m_lastQuery.clear();
        }
        if (m_autoRefresh->isChecked())
        {
            StopAutoRefresh();
        }
        ShowMessage(Q(records.GetLastError()));
        return;
    }

    std::vector<CLogTableModel::Row> rows;
    const int first = hasRowid ? 1 : 0;
    while (records.MoveNext())
    {
        if (hasRowid)
        {
            m_largestRowid = std::max<int64_t>(m_largestRowid, Q(records.GetFieldValue(0)).toLongLong());
        }
        CLogTableModel::Row row;
        for (int column = 0; column < 7 && first + column < records.GetColumnCount(); ++column)
        {
            std::u16string value = records.GetFieldValue(first + column);
            if (column == 1)
            {
                value = FormatDateText(value);
            }
            else if (column == 2)
            {
                value = FormatTimeText(value);
            }
            row[static_cast<size_t>(column)] = Q(value);
        }
        rows.push_back(std::move(row));
    }

    const bool atTop = m_bottomToTop->isChecked();
    if (rows.empty())
    {
        if (m_refreshInterval < kMaxInterval)
        {
            m_refreshInterval += 100;
        }
        return;
    }
    if (follow)
    {
        m_model->Insert(std::move(rows), atTop);
    }
    else
    {
        if (atTop)
        {
            std::reverse(rows.begin(), rows.end());
        }
        m_model->Reset(std::move(rows));
    }
    ScrollToNewest();
    m_refreshInterval = kMinInterval;
}

QString CViewLogDialog::RowText(int row) const
{
    QStringList cells;
    for (int column = 0; column < 7; ++column)
    {
        cells << (row >= 0 && row < m_model->rowCount() ? m_model->RowAt(row)[static_cast<size_t>(column)] : QString());
    }
    return cells.join(QLatin1Char('\t'));
}

void CViewLogDialog::AddToFilter(const QString& where)
{
    const bool autoRefresh = m_autoRefresh->isChecked();
    if (autoRefresh)
    {
        m_timer->stop();
    }
    m_where->setText(where);
    if (m_autoRefresh->isChecked())
    {
        StartTimer();
    }
}

QMenu* CViewLogDialog::CreateContextMenu(const QModelIndex& index)
{
    const int row = index.isValid() ? index.row() : -1;
    const QString cell = index.isValid() ? m_model->data(index, Qt::DisplayRole).toString() : QString();
    auto* menu = new QMenu(this);
    menu->setAccessibleName(QStringLiteral("Log menu"));
    connect(menu->addAction(QStringLiteral("Copy Row")), &QAction::triggered, this,
            [this, row] { SetClipboardText(U(RowText(row))); });
    if (!cell.isEmpty())
    {
        connect(menu->addAction(QStringLiteral("Copy \"") + cell + QLatin1Char('"')), &QAction::triggered, this,
                [cell] { SetClipboardText(U(cell)); });
    }
    connect(menu->addAction(QStringLiteral("Copy Table (Slow!)")), &QAction::triggered, this, [this] {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        QStringList lines;
        for (int r = 0; r < m_model->rowCount(); ++r)
        {
            lines << RowText(r);
        }
        SetClipboardText(U(lines.join(QStringLiteral("\r\n"))));
        QApplication::restoreOverrideCursor();
    });
    QAction* terminal = menu->addAction(QStringLiteral("Add Terminal to filter"));
    QAction* session = menu->addAction(QStringLiteral("Add SessionID to filter"));
    // Off a row there is nothing to add.
    terminal->setEnabled(row >= 0);
    session->setEnabled(row >= 0);
    if (row >= 0)
    {
        const CLogTableModel::Row values = m_model->RowAt(row);
        connect(terminal, &QAction::triggered, this,
                [this, values] { AddToFilter(AddTerminalToFilter(m_where->text(), values[0])); });
        connect(session, &QAction::triggered, this,
                [this, values] { AddToFilter(AddSessionToFilter(m_where->text(), values[5])); });
    }
    return menu;
}

void CViewLogDialog::ShowMessage(const QString& text)
{
    if (m_messageSink)
    {
        m_messageSink(text);
        return;
    }
    QMessageBox::warning(this, QStringLiteral("View Log"), text, QMessageBox::Ok);
}

int RunViewLogDialog(CDadosCarregados& sharedState, QWidget* parent)
{
    CViewLogDialog dialog(sharedState, parent);
    if (!dialog.Initialise())
    {
        return 0;
    }
    return dialog.exec();
}

} // namespace tess::ui
