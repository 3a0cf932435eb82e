#include "interface/ProductsDialog.h"

#include "common/TextHelpers.h"
#include "interface/ConnectionApplicationPage.h"
#include "interface/ConnectionWidgets.h"
#include "interface/EngineControl.h"
#include "interface/SharedState.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

namespace tess::ui
{

namespace
{

QPushButton* MakeButton(QWidget* parent, const QString& text)
{
    QPushButton* button = MakeEditorButton(parent, text);
    button->setMinimumHeight(40);
    return button;
}

} // namespace

// ---- CProductPropertiesDialog ----

CProductPropertiesDialog::CProductPropertiesDialog(CDadosCarregados& holder, QWidget* parent)
    : CMyDialogEx(parent), m_holder(holder)
{
    SetCaption(QStringLiteral("Product Properties"));
    setAccessibleName(QStringLiteral("Product Properties"));
    auto* form = new QGridLayout;
    auto* productLabel = new QLabel(QStringLiteral("Product"), this);
    productLabel->setAccessibleName(QStringLiteral("Product Label"));
    m_product = new QComboBox(this);
    m_product->setAccessibleName(QStringLiteral("Product"));
    m_product->setEditable(false);
    auto* pathLabel = new QLabel(QStringLiteral("Synchro Path"), this);
    pathLabel->setAccessibleName(QStringLiteral("Synchro Path Label"));
    m_path = new QLineEdit(this);
    m_path->setAccessibleName(QStringLiteral("Synchro Path"));
    auto* browse = new QPushButton(QStringLiteral("..."), this);
    browse->setAccessibleName(QStringLiteral("Browse"));
    browse->setAutoDefault(false);
    // Kept for the stored value; the operator never sees it.
    m_allowOtherPaths = new QCheckBox(QStringLiteral("Allow access to other paths"), this);
    m_allowOtherPaths->setAccessibleName(QStringLiteral("Allow access to other paths"));
    m_allowOtherPaths->setVisible(false);
    form->addWidget(productLabel, 0, 0);
    form->addWidget(m_product, 0, 1, 1, 2);
    form->addWidget(pathLabel, 1, 0);
    form->addWidget(m_path, 1, 1);
    form->addWidget(browse, 1, 2);
    m_tabs = new QTabWidget(this);
    m_tabs->setAccessibleName(QStringLiteral("Tabs"));
    m_pages[0] = new CApplicationListPage(1, m_tabs);
    m_pages[1] = new CApplicationListPage(2, m_tabs);
    m_tabs->addTab(m_pages[0], QStringLiteral("Application1"));
    m_tabs->addTab(m_pages[1], QStringLiteral("Application2"));
    auto* save = MakeButton(this, QStringLiteral("Save"));
    save->setDefault(true);
    auto* cancel = MakeButton(this, QStringLiteral("Cancel"));
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(save);
    buttons->addStretch();
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, kDragStripHeight + 8, 12 + kShadowDepth, 12 + kShadowDepth);
    layout->addLayout(form);
    layout->addWidget(m_tabs);
    layout->addLayout(buttons);
    connect(save, &QPushButton::clicked, this, &CProductPropertiesDialog::OnSave);
    connect(cancel, &QPushButton::clicked, this, [this] { done(0); });
    connect(browse, &QPushButton::clicked, this, &CProductPropertiesDialog::OnBrowse);
    resize(640, 620);
}

int CProductPropertiesDialog::exec()
{
    m_path->setText(Q(Path));
    m_offered = BuildOfferedProducts(m_holder.ProgramFile(kUserProductsFileName));
    m_pages[0]->Load({Applications[0], Applications[1], Applications[2], Applications[3]});
    m_pages[1]->Load({Applications[4], Applications[5], Applications[6], Applications[7]});
    m_product->clear();
    for (const auto& product : m_offered)
        m_product->addItem(Q(OfferedProductLine(product)));
    m_product->setCurrentIndex(PreselectedProduct(m_offered, Code));
    if (AllowOtherPaths < 0 || AllowOtherPaths > 2)
        AllowOtherPaths = 0;
    m_allowOtherPaths->setChecked(AllowOtherPaths == 1);
    m_tabs->setCurrentIndex(0);
    return CMyDialogEx::exec();
}

void CProductPropertiesDialog::OnBrowse()
{
    const QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("Synchro Path"), m_path->text(),
                                                             QFileDialog::ShowDirsOnly);
    if (!folder.isEmpty())
        m_path->setText(folder);
}

void CProductPropertiesDialog::OnSave()
{
    const int selected = m_product->currentIndex();
    if (selected < 0 || selected >= static_cast<int>(m_offered.size())) {
        ShowOkMessage(this, QStringLiteral("You must select a product!"));
        return;
    }
    const std::u16string path = U(m_path->text().trimmed());
    if (path.empty()) {
        ShowOkMessage(this, QStringLiteral("You must select a product path!"));
        return;
    }
    if (auto reason = CheckProductPath(path, m_holder.ProgramFile(u"Configurations.ini"))) {
        ShowOkMessage(this, Q(*reason));
        return;
    }
    const std::u16string code = m_offered[static_cast<size_t>(selected)].Code;
    std::array<std::u16string, 8> applications;
    for (int list = 0; list < 2; ++list) {
        const ApplicationListTexts texts = m_pages[list]->Collect();
        applications[static_cast<size_t>(list * 4)] = texts.Application;
        applications[static_cast<size_t>(list * 4 + 1)] = texts.Timeout;
        applications[static_cast<size_t>(list * 4 + 2)] = texts.Parallel;
        applications[static_cast<size_t>(list * 4 + 3)] = texts.IgnoreExitCode;
    }
    if (MissesHaskwell(code, applications[4]) &&
        !AskYesNo(this, QStringLiteral("Application 2 should execute Haskwell.exe!\r\nDo you want to continue?")))
        return;
    if (SaveRefused && SaveRefused())
        return;
    Code = code;
    Path = path;
    Applications = applications;
    // A stored 2 cannot be shown by the two-state box and stays as it is.
    if (AllowOtherPaths != 2)
        AllowOtherPaths = m_allowOtherPaths->isChecked() ? 1 : 0;
    done(5);
}

// ---- CProductsDialog ----

CProductsDialog::CProductsDialog(CDadosCarregados& holder, bool engineRunning, QWidget* parent)
    : CMyDialogEx(parent), m_holder(holder), m_engineRunning(engineRunning)
{
    SetCaption(QStringLiteral("Products"));
    setAccessibleName(QStringLiteral("Products"));
    m_model = new CTextTableModel({QStringLiteral("ID"), QStringLiteral("Product"), QStringLiteral("Path"),
                                   QStringLiteral("AllowAccessOtherPaths"), QStringLiteral("Application1"),
                                   QStringLiteral("Timeout1"), QStringLiteral("Parallel1"), QStringLiteral("Ignore1"),
                                   QStringLiteral("Application2"), QStringLiteral("Timeout2"),
                                   QStringLiteral("Parallel2"), QStringLiteral("Ignore2")},
                                  this);
    m_list = MakeListView(this, QStringLiteral("Product List"));
    m_list->setModel(m_model);
    m_list->horizontalHeader()->setStretchLastSection(false);
    LayOutListEditor(this, m_list, [this] { OnNew(); }, [this] { OnModify(); }, [this] { OnDelete(); });
    resize(800, 480);
    const int unit = 760 / 10;
    for (int c = 0; c < 12; ++c) {
        const bool shown = c == 1 || c == 2 || c == 4 || c == 8;
        m_list->setColumnHidden(c, !shown);
        if (shown)
            m_list->setColumnWidth(c, c == 1 ? unit : 3 * unit);
    }
    m_running = [this] { return EngineRunningIn(m_holder); };
    LoadProductsFile();
}

void CProductsDialog::showEvent(QShowEvent* event)
{
    CMyDialogEx::showEvent(event);
    if (m_problemShown || m_file.Problem.empty())
        return;
    m_problemShown = true;
    QTimer::singleShot(0, this,
                       [this] { ShowOkMessage(this, Q(UnreadableFileMessage(ProductsPath(), m_file.Problem))); });
}

std::u16string CProductsDialog::ProductsPath() const { return m_holder.ProgramFile(kProductsFileName); }

bool CProductsDialog::LoadProductsFile()
{
    m_file = tess::LoadProductsFile(ProductsPath());
    ShowRows();
    return true;
}

void CProductsDialog::ShowRows()
{
    std::vector<QStringList> rows;
    for (size_t i = 0; i < m_file.Items.size(); ++i) {
        QStringList row{QString::number(i + 1)};
        for (const auto& text : m_file.Items[i].Values)
            row << Q(text);
        rows.push_back(row);
    }
    m_model->SetRows(std::move(rows));
}

bool CProductsDialog::SaveProductsFile()
{
    std::u16string error;
    if (!tess::SaveProductsFile(ProductsPath(), m_file, error)) {
        ShowOkMessage(this, QStringLiteral("Error saving configuration!\r\n") + Q(error));
        return false;
    }
    return true;
}

bool CProductsDialog::RefusedWhileRunning(QWidget* over)
{
    if (!m_file.Problem.empty()) {
        ShowOkMessage(over, Q(UnreadableFileMessage(ProductsPath(), m_file.Problem)));
        return true;
    }
    if (!m_engineRunning && !(m_running && m_running()))
        return false;
    ShowOkMessage(over, EngineRunningRefusal());
    return true;
}

void CProductsDialog::OnNew()
{
    if (RefusedWhileRunning(this))
        return;
    CProductPropertiesDialog dialog(m_holder, this);
    // Asked at its Save: a refusal keeps the dialog open with the operator's edit.
    dialog.SaveRefused = [this, &dialog] { return RefusedWhileRunning(&dialog); };
    if (dialog.exec() != 5)
        return;
    ProductRecord record = NewProductRecord(dialog.Code, dialog.Path);
    record.Values[PkAllowAccessOtherPaths] = IntToString(dialog.AllowOtherPaths);
    for (size_t i = 0; i < 8; ++i)
        record.Values[PkApplication1 + i] = dialog.Applications[i];
    m_file.Items.push_back(std::move(record));
    ShowRows();
    SaveProductsFile();
}

void CProductsDialog::OnModify()
{
    if (RefusedWhileRunning(this))
        return;
    const int row = SelectedRow(m_list);
    if (row < 0)
        return;
    ProductRecord& record = m_file.Items[static_cast<size_t>(row)];
    CProductPropertiesDialog dialog(m_holder, this);
    dialog.Code = record.Values[PkCode];
    dialog.Path = record.Values[PkPath];
    dialog.AllowOtherPaths = StringToInt(AllowOtherPathsAfterModify(record.Values[PkAllowAccessOtherPaths]));
    for (size_t i = 0; i < 8; ++i)
        dialog.Applications[i] = record.Values[PkApplication1 + i];
    dialog.SaveRefused = [this, &dialog] { return RefusedWhileRunning(&dialog); };
    if (dialog.exec() != 5)
        return;
    record.Values[PkCode] = dialog.Code;
    record.Values[PkPath] = dialog.Path;
    record.Values[PkAllowAccessOtherPaths] = IntToString(dialog.AllowOtherPaths);
    for (size_t i = 0; i < 8; ++i)
        record.Values[PkApplication1 + i] = dialog.Applications[i];
    ShowRows();
    SelectRow(m_list, row);
    SaveProductsFile();
}

void CProductsDialog::OnDelete()
{
    if (RefusedWhileRunning(this))
        return;
    const int row = SelectedRow(m_list);
    if (row < 0 || !AskYesNo(this, QStringLiteral("Do you want to delete this line?")) || RefusedWhileRunning(this))
        return;
    m_file.Items.erase(m_file.Items.begin() + row);
    ShowRows();
    SaveProductsFile();
}

} // namespace tess::ui
