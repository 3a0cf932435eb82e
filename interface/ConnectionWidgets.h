// Small pieces the configuration editors share: their message boxes, a text table model for the
// lists, and the layout of a skinned editor dialog.
#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <QStringList>

#include <string>
#include <string_view>
#include <vector>

class QBoxLayout;
class QLineEdit;
class QTableView;
class QWidget;

namespace tess::ui
{

QString Q(std::u16string_view text);
std::u16string U(const QString& text);

// A modal box with an OK button.
void ShowOkMessage(QWidget* parent, const QString& text);
// A modal Yes/No question; true on Yes.
bool AskYesNo(QWidget* parent, const QString& text, bool warning = false);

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

// A report-style list: full-row single selection, grid lines, no editing.
QTableView* MakeListView(QWidget* parent, const QString& accessibleName);
// The row that holds the selection, or -1.
int SelectedRow(QTableView* view);
// Selects the row and scrolls it into view.
void SelectRow(QTableView* view, int row);

// An edit that takes digits only (typing; the program's own texts pass as they are).
QLineEdit* MakeDigitsEdit(QWidget* parent, const QString& accessibleName);

} // namespace tess::ui
