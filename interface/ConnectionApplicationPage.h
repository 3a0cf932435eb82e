// An application-list page ("Application1", "Application2") of the connection and product
// properties dialogs, and CApplicationProperties, the dialog that edits one entry.
#pragma once

#include "interface/SkinnedDialog.h"
#include "interface/core/ConfigurationLists.h"

#include <QWidget>

#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

namespace tess::ui
{

class CTextTableModel;
class CElidedLabel;

class CApplicationListPage : public QWidget
{
    Q_OBJECT

  public:
    // `list` is 1 or 2: the default parameters of a new entry (P1 or P2).
    explicit CApplicationListPage(int list, QWidget* parent = nullptr);

    void Load(const ApplicationListTexts& texts);
    // The texts to store: those loaded when nothing changed, else the rows.
    ApplicationListTexts Collect() const;
    const std::vector<ApplicationEntry>& Entries() const { return m_entries; }
    QTableView* List() const { return m_list; }

  public slots:
    void OnNew();
    void OnModify();
    void OnDelete();
    void OnMoveUp();
    void OnMoveDown();

  private:
    void ShowRow(int row);
    void Move(int from, int to);
    void UpdateLine();

    int m_listNumber;
    std::vector<ApplicationEntry> m_entries;
    ApplicationListTexts m_loaded;
    bool m_changed = false;
    QTableView* m_list = nullptr;
    CTextTableModel* m_model = nullptr;
    CElidedLabel* m_line = nullptr;
};

class CApplicationProperties : public CMyDialogEx
{
    Q_OBJECT

  public:
    explicit CApplicationProperties(QWidget* parent = nullptr);

    // Set before exec(); read after it returned 5.
    std::u16string CommandLine;
    int32_t Timeout = 0;
    bool Parallel = false;
    bool IgnoreExitCode = false;

    int exec() override;

  public slots:
    void OnSave();
    void OnBrowse();

  private:
    QLineEdit* m_application = nullptr;
    QLineEdit* m_parameters = nullptr;
    QLineEdit* m_defaults = nullptr;
    QLineEdit* m_timeout = nullptr;
    QCheckBox* m_parallel = nullptr;
    QCheckBox* m_ignore = nullptr;
};

} // namespace tess::ui
