// CConnectionsDialog: the editor of the engine's connections (Connections.ini in the program
// folder). New, Modify and Delete rewrite the whole file at once; Exit only closes. The main
// window opens it only while the engine is stopped.
#pragma once

#include "interface/SkinnedDialog.h"
#include "interface/core/SectionListFile.h"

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

    CDadosCarregados& m_holder;
    SectionListFile m_file;
    QTableView* m_list = nullptr;
    CTextTableModel* m_model = nullptr;
    bool m_noticeShown = false;
};

} // namespace tess::ui
