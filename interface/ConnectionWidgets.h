// Small pieces the configuration editors share: their message boxes, a text table model for the
// lists, and the layout of a skinned editor dialog.
#pragma once

#include <QAbstractTableModel>
#include <QLabel>
#include <QString>
#include <QStringList>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

class QBoxLayout;
class QPushButton;
class QLineEdit;
class QTableView;
class QWidget;

namespace tess::ui
{

class CMyDialogEx;

QString Q(std::u16string_view text);
std::u16string U(const QString& text);

// A modal box with an OK button.
void ShowOkMessage(QWidget* parent, const QString& text);
// A modal Yes/No question; true on Yes.
bool AskYesNo(QWidget* parent, const QString& text, bool warning = false);
// What every editor of the engine's files says when it refuses a change because an engine runs.
QString EngineRunningRefusal();

// Rows of texts under fixed headings.
class CTextTableModel : public QAbstractTableModel
{
    Q_OBJECT

  public:
    explicit CTextTableModel(QStringList headings, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    void SetRows(std::vector<QStringList> rows);
    void AppendRow(QStringList row);
    void SetRow(int row, QStringList texts);
    void RemoveRow(int row);
    void SwapRows(int a, int b);
    const QStringList& Row(int row) const { return m_rows[static_cast<size_t>(row)]; }

  private:
    QStringList m_headings;
    std::vector<QStringList> m_rows;
};

// A one-line label for texts of any length (a command line, a path): its size never follows the
// text, a text wider than the label is shown with "..." in the middle and whole in its tool tip;
// text() gives the whole text.
class CElidedLabel : public QLabel
{
  public:
    explicit CElidedLabel(const QString& text, QWidget* parent = nullptr);
    void SetFullText(const QString& text);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
};

// A report-style list: full-row single selection, grid lines, no editing, left-aligned headings.
QTableView* MakeListView(QWidget* parent, const QString& accessibleName);
// The row that holds the selection, or -1.
int SelectedRow(QTableView* view);
// Sizes the list's columns in hundredths of a unit, the unit being a tenth of the list's client
// width (cut to whole pixels); a width of 0 hides the column. Applied again whenever the list's
// client area changes size or its model is reset (a reset forgets the widths).
void SizeColumnsInUnits(QTableView* view, std::vector<int> hundredths);

// Runs `action` on a double click anywhere in the list, below the last row too: the editors act
// on the row that holds the selection, not on the one under the pointer.
void OnListDoubleClick(QTableView* view, std::function<void()> action);
// Selects the row and scrolls it into view.
void SelectRow(QTableView* view, int row);

// An edit that takes digits only (typing; the program's own texts pass as they are).
QLineEdit* MakeDigitsEdit(QWidget* parent, const QString& accessibleName);

// A push button of the editors: never the default button; its accessible name is `name`, or
// its text when `name` is empty.
QPushButton* MakeEditorButton(QWidget* parent, const QString& text, const QString& name = {});

// The face of a list editor (connections, products): `list` above the buttons New, Modify,
// Delete and, at the right, Exit (which ends the dialog with 0); a double click modifies.
void LayOutListEditor(CMyDialogEx* dialog, QTableView* list, std::function<void()> onNew,
                      std::function<void()> onModify, std::function<void()> onDelete);

} // namespace tess::ui
