// The "Permissions" page of the connection properties dialog and
// CConnectionPermissionPropertiesDialog, which edits one permission entry.
#pragma once

#include "interface/SkinnedDialog.h"
#include "interface/core/ConfigurationLists.h"

#include <QWidget>

#include <utility>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

namespace tess::ui
{

class CTextTableModel;

class CConnectionPermissionsPage : public QWidget
{
    Q_OBJECT

  public:
    explicit CConnectionPermissionsPage(QWidget* parent = nullptr);

    void Load(const std::u16string& types, const std::u16string& details);
    // {Permissions, Permissions_Details} from the rows: what is saved is what the list shows (the
    // engine grants that same list), even when nothing changed.
    std::pair<std::u16string, std::u16string> Collect() const;
    int RowCount() const { return static_cast<int>(m_rows.size()); }
    const std::vector<PermissionRow>& Rows() const { return m_rows; }
    QTableView* List() const { return m_list; }

  public slots:
    void OnNew();
    void OnModify();
    void OnDelete();

  private:
    std::vector<PermissionRow> m_rows;
    QTableView* m_list = nullptr;
    CTextTableModel* m_model = nullptr;
};

class CConnectionPermissionPropertiesDialog : public CMyDialogEx
{
    Q_OBJECT

  public:
    explicit CConnectionPermissionPropertiesDialog(QWidget* parent = nullptr);

    // Set before exec(); read after it returned 5. -1: no permission chosen.
    int32_t PermissionIndex = 0;
    std::u16string BrowseDetail; // folder and file types
    std::u16string PlainDetail;  // the other types with a detail

    int exec() override;

  public slots:
    void OnPermissionChange();
    void OnSave();
    void OnBrowse();

  private:
    QComboBox* m_permission = nullptr;
    QLabel* m_detailLabel = nullptr;
    QLineEdit* m_browseDetail = nullptr;
    QPushButton* m_browse = nullptr;
    QLineEdit* m_plainDetail = nullptr;
    QLabel* m_hint = nullptr;
};

} // namespace tess::ui
