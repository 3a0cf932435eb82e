#include "interface/ConnectionWidgets.h"

#include "interface/SkinnedDialog.h"

#include <QAbstractButton>
#include <QEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPainter>
#include <QStyle>
#include <QVBoxLayout>
#include <QPushButton>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QRegularExpressionValidator>
#include <QTableView>

namespace tess::ui
{

QString Q(std::u16string_view text)
{
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

std::u16string U(const QString& text) { return text.toStdU16String(); }

void ShowOkMessage(QWidget* parent, const QString& text)
{
    QMessageBox box(QMessageBox::Information, QStringLiteral("Tessaline"), text, QMessageBox::Ok, parent);
    box.exec();
}

bool AskYesNo(QWidget* parent, const QString& text, bool warning)
{
    QMessageBox box(warning ? QMessageBox::Warning : QMessageBox::Question, QStringLiteral("Tessaline"), text,
                    QMessageBox::Yes | QMessageBox::No, parent);
    return box.exec() == QMessageBox::Yes;
}

QString EngineRunningRefusal()
{
    return QStringLiteral("Tessaline is running!\r\nYou need to stop it to change the configurations!");
}

CTextTableModel::CTextTableModel(QStringList headings, QObject* parent)
    : QAbstractTableModel(parent), m_headings(std::move(headings))
{
}

int CTextTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int CTextTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_headings.size());
}

QVariant CTextTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::ToolTipRole))
        return {};
    const QStringList& row = m_rows[static_cast<size_t>(index.row())];
    return index.column() < row.size() ? row[index.column()] : QString();
}

QVariant CTextTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section < m_headings.size())
        return m_headings[section];
    return {};
}

void CTextTableModel::SetRows(std::vector<QStringList> rows)
{
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

void CTextTableModel::AppendRow(QStringList row)
{
    const int at = static_cast<int>(m_rows.size());
    beginInsertRows(QModelIndex(), at, at);
    m_rows.push_back(std::move(row));
    endInsertRows();
}

void CTextTableModel::SetRow(int row, QStringList texts)
{
    m_rows[static_cast<size_t>(row)] = std::move(texts);
    emit dataChanged(index(row, 0), index(row, columnCount() - 1));
}

void CTextTableModel::RemoveRow(int row)
{
    beginRemoveRows(QModelIndex(), row, row);
    m_rows.erase(m_rows.begin() + row);
    endRemoveRows();
}

void CTextTableModel::SwapRows(int a, int b)
{
    std::swap(m_rows[static_cast<size_t>(a)], m_rows[static_cast<size_t>(b)]);
    emit dataChanged(index(std::min(a, b), 0), index(std::max(a, b), columnCount() - 1));
}

namespace
{
// A press on the list's empty space keeps the selection (the row that Modify and a double-click
// open): the view would clear it on the press that begins a double-click below the last row.
class CKeepSelectionFilter : public QObject
{
  public:
    explicit CKeepSelectionFilter(QTableView* view) : QObject(view), m_view(view) {}
    bool eventFilter(QObject*, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            m_swallowing = !m_view->indexAt(static_cast<QMouseEvent*>(event)->position().toPoint()).isValid();
            return m_swallowing;
        case QEvent::MouseMove:
            return m_swallowing && static_cast<QMouseEvent*>(event)->buttons() != Qt::NoButton;
        case QEvent::MouseButtonRelease: {
            const bool swallowed = m_swallowing;
            m_swallowing = false;
            return swallowed;
        }
        default:
            return false;
        }
    }

  private:
    QTableView* m_view;
    bool m_swallowing = false;
};
} // namespace

CElidedLabel::CElidedLabel(const QString& text, QWidget* parent) : QLabel(parent)
{
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    SetFullText(text);
}

void CElidedLabel::SetFullText(const QString& text)
{
    setText(text);
    setToolTip(text);
}

QSize CElidedLabel::sizeHint() const
{
    return QSize(fontMetrics().averageCharWidth() * 10, QLabel::sizeHint().height());
}

QSize CElidedLabel::minimumSizeHint() const { return QSize(0, QLabel::minimumSizeHint().height()); }

void CElidedLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRect room = contentsRect();
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    painter.drawText(room, int(alignment()) | Qt::TextSingleLine,
                     fontMetrics().elidedText(text(), Qt::ElideMiddle, room.width()));
}

QTableView* MakeListView(QWidget* parent, const QString& accessibleName)
{
    auto* view = new QTableView(parent);
    view->setAccessibleName(accessibleName);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setShowGrid(true);
    view->verticalHeader()->hide();
    view->horizontalHeader()->setStretchLastSection(true);
    // Left-aligned headings, as the columns: a centred heading of a column wider than the list
    // would lie out of view.
    view->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Installed first, so that a double-click handler (installed later, asked first) still sees
    // a double-click on the empty space.
    view->viewport()->installEventFilter(new CKeepSelectionFilter(view));
    return view;
}

int SelectedRow(QTableView* view)
{
    if (view->selectionModel() == nullptr)
        return -1;
    const QModelIndexList rows = view->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

namespace
{
class CDoubleClickFilter : public QObject
{
  public:
    CDoubleClickFilter(QObject* parent, std::function<void()> action) : QObject(parent), m_action(std::move(action)) {}
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::MouseButtonDblClick)
            m_action();
        else if (event->type() == QEvent::KeyPress)
        {
            // Return on a row opens what a double click opens.
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter)
            {
                m_action();
                return true;
            }
        }
        return false;
    }

  private:
    std::function<void()> m_action;
};

class CColumnSizer : public QObject
{
  public:
    CColumnSizer(QTableView* view, std::vector<int> hundredths)
        : QObject(view), m_view(view), m_hundredths(std::move(hundredths))
    {
    }
    void Apply()
    {
        const int unit = m_view->viewport()->width() / 10;
        const int count = static_cast<int>(m_hundredths.size());
        std::vector<int> widths(m_hundredths.size());
        std::vector<int> needs(m_hundredths.size());
        QHeaderView* header = m_view->horizontalHeader();
        // While a row is selected the headings are drawn in bold: they must fit so too.
        QFont font = header->font();
        if (header->highlightSections())
            font.setBold(true);
        const QFontMetrics metrics(font);
        const int margin = 2 * header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
        int widest = -1;
        for (int column = 0; column < count; ++column) {
            widths[column] = unit * m_hundredths[static_cast<size_t>(column)] / 100;
            const QString heading =
                m_view->model() != nullptr ? m_view->model()->headerData(column, Qt::Horizontal).toString() : QString();
            needs[column] = widths[column] > 0 ? metrics.horizontalAdvance(heading) + margin : 0;
            if (widest < 0 || widths[column] > widths[widest])
                widest = column;
        }
        // A narrow column still shows its heading whole: the widest column gives up the room,
        // as long as its own heading still fits.
        int shortfall = 0;
        for (int column = 0; column < count; ++column)
            if (column != widest && widths[column] > 0 && widths[column] < needs[column])
                shortfall += needs[column] - widths[column];
        if (shortfall > 0 && widest >= 0 && widths[widest] - shortfall >= needs[widest]) {
            widths[widest] -= shortfall;
            for (int column = 0; column < count; ++column)
                if (column != widest && widths[column] > 0)
                    widths[column] = std::max(widths[column], needs[column]);
        }
        for (int column = 0; column < count; ++column) {
            m_view->setColumnHidden(column, widths[column] == 0);
            if (widths[column] > 0)
                m_view->setColumnWidth(column, widths[column]);
        }
    }
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Resize)
            Apply();
        return false;
    }

  private:
    QTableView* m_view;
    std::vector<int> m_hundredths;
};
} // namespace

void SizeColumnsInUnits(QTableView* view, std::vector<int> hundredths)
{
    view->horizontalHeader()->setStretchLastSection(false);
    auto* sizer = new CColumnSizer(view, std::move(hundredths));
    view->viewport()->installEventFilter(sizer);
    if (view->model() != nullptr)
        QObject::connect(view->model(), &QAbstractItemModel::modelReset, sizer, [sizer] { sizer->Apply(); });
    sizer->Apply();
}

void OnListDoubleClick(QTableView* view, std::function<void()> action)
{
    view->viewport()->installEventFilter(new CDoubleClickFilter(view, std::move(action)));
    // Tab leaves the list for the buttons below rather than walking every cell.
    view->setTabKeyNavigation(false);
}

void SelectRow(QTableView* view, int row)
{
    view->selectRow(row);
    view->setCurrentIndex(view->model()->index(row, 0));
    view->scrollTo(view->model()->index(row, 0));
}

QLineEdit* MakeDigitsEdit(QWidget* parent, const QString& accessibleName)
{
    auto* edit = new QLineEdit(parent);
    edit->setAccessibleName(accessibleName);
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
    return edit;
}

QPushButton* MakeEditorButton(QWidget* parent, const QString& text, const QString& name)
{
    auto* button = new QPushButton(text, parent);
    button->setAccessibleName(name.isEmpty() ? text : name);
    button->setAutoDefault(false);
    return button;
}

void LayOutListEditor(CMyDialogEx* dialog, QTableView* list, std::function<void()> onNew,
                      std::function<void()> onModify, std::function<void()> onDelete)
{
    auto* buttons = new QHBoxLayout;
    const QString names[4] = {QStringLiteral("New"), QStringLiteral("Modify"), QStringLiteral("Delete"),
                              QStringLiteral("Exit")};
    QPushButton* made[4] = {};
    for (int i = 0; i < 4; ++i) {
        made[i] = MakeEditorButton(dialog, names[i]);
        made[i]->setMinimumHeight(40);
        if (i == 3)
            buttons->addStretch();
        buttons->addWidget(made[i]);
    }
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(12, CMyDialogEx::kDragStripHeight + 8, 12 + CMyDialogEx::kShadowDepth,
                               12 + CMyDialogEx::kShadowDepth);
    layout->addWidget(list);
    layout->addLayout(buttons);
    QObject::connect(made[0], &QPushButton::clicked, dialog, [onNew] { onNew(); });
    QObject::connect(made[1], &QPushButton::clicked, dialog, [onModify] { onModify(); });
    QObject::connect(made[2], &QPushButton::clicked, dialog, [onDelete] { onDelete(); });
    QObject::connect(made[3], &QPushButton::clicked, dialog, [dialog] { dialog->done(0); });
    OnListDoubleClick(list, [onModify] { onModify(); });
    // These editors have no default button: Return on a row opens it as a double click does.
    list->installEventFilter(new CDoubleClickFilter(list, [onModify] { onModify(); }));
}

} // namespace tess::ui
