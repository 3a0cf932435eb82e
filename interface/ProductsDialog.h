// CProductsDialog: the editor of the engine's products (Products.ini in the program folder), and
// CProductPropertiesDialog, which edits one product. New, Modify and Delete rewrite the whole
// file at once; while the engine runs the list can be seen but every change is refused.
#pragma once

#include "interface/SkinnedDialog.h"
#include "interface/core/ProductsFile.h"

#include <array>
#include <functional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QTableView;
class QTabWidget;

namespace tess::ui
{

class CApplicationListPage;
class CDadosCarregados;
class CTextTableModel;

class CProductPropertiesDialog : public CMyDialogEx
{
    Q_OBJECT

  public:
    explicit CProductPropertiesDialog(CDadosCarregados& holder, QWidget* parent = nullptr);

    // Set before exec(); read after it returned 5.
    std::u16string Code;
    std::u16string Path;
    int AllowOtherPaths = 0;
    std::array<std::u16string, 8> Applications; // Application1 .. Ignore_Exit_Code_Application2
    // Asked last at Save when set: true (after its message) keeps the dialog open with the edit.
    std::function<bool()> SaveRefused;

    int exec() override;
    const std::vector<OfferedProduct>& Offered() const { return m_offered; }

  public slots:
    void OnSave();
    void OnBrowse();

  private:
    CDadosCarregados& m_holder;
    std::vector<OfferedProduct> m_offered;
    QComboBox* m_product = nullptr;
    QLineEdit* m_path = nullptr;
    QCheckBox* m_allowOtherPaths = nullptr;
    QTabWidget* m_tabs = nullptr;
    CApplicationListPage* m_pages[2] = {};
};

class CProductsDialog : public CMyDialogEx
{
    Q_OBJECT

  public:
    // engineRunning: taken once by the opener; every change is then refused.
    CProductsDialog(CDadosCarregados& holder, bool engineRunning, QWidget* parent = nullptr);
    // Asked again before every change is written: an engine may have been started after the
    // editor opened. By default an engine of the program folder or the running service.
    void SetRunningCheck(std::function<bool()> check) { m_running = std::move(check); }

    bool LoadProductsFile();
    bool SaveProductsFile();

    const SectionListFile& File() const { return m_file; }
    bool EngineRunning() const { return m_engineRunning; }
    QTableView* List() const { return m_list; }
    std::u16string ProductsPath() const;

  public slots:
    void OnNew();
    void OnModify();
    void OnDelete();

  private:
    // True (after its message, over `over`) when no change may be written now: an engine runs,
    // or the file could not be read.
    bool RefusedWhileRunning(QWidget* over);
    void ShowRows();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    std::function<bool()> m_running;
    bool m_problemShown = false;

    CDadosCarregados& m_holder;
    bool m_engineRunning;
    SectionListFile m_file;
    QTableView* m_list = nullptr;
    CTextTableModel* m_model = nullptr;
};

} // namespace tess::ui
