// CConnectionsDialog: the editor of the engine's connections (Connections.ini in the program
// folder). New, Modify and Delete rewrite the whole file at once; Exit only closes. The main
// window opens it only while the engine is stopped, and no change is written while one runs nor
// over a file the editor could not read.
#pragma once

#include "interface/SkinnedDialog.h"
#include "interface/core/SectionListFile.h"

#include <functional>
#include <string>

class QTableView;

namespace tess::ui
{

class CDadosCarregados;
class CTextTableModel;

class CConnectionsDialog : public CMyDialogEx
{
    Q_OBJECT

  public:
    explicit CConnectionsDialog(CDadosCarregados& holder, QWidget* parent = nullptr);

    bool LoadConnectionsFile();
    bool SaveConnectionsFile();

    // Whether an engine runs on these files; asked again before every change is written, since
    // one may have been started (from a shell, as a service) after the editor opened. By default
    // an engine of the program folder or the running service.
    void SetRunningCheck(std::function<bool()> check) { m_running = std::move(check); }

    const SectionListFile& File() const { return m_file; }
    QTableView* List() const { return m_list; }
    std::u16string ConnectionsPath() const;
    // [Security] ConnectionKey of Configurations.ini, read as the engine reads it.
    std::u16string ConnectionKey() const;

  public slots:
    void OnNew();
    void OnModify();
    void OnDelete();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void ShowRows();
    // True (after its message, over `over`) when no change may be written now.
    bool RefusedChange(QWidget* over);

    CDadosCarregados& m_holder;
    SectionListFile m_file;
    QTableView* m_list = nullptr;
    CTextTableModel* m_model = nullptr;
    bool m_noticeShown = false;
    std::function<bool()> m_running;
};

} // namespace tess::ui
