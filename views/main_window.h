#pragma once

#include "views/logic/window_rules.h"

#include <QDialog>
#include <QMainWindow>
#include <QPointer>
#include <QSizeF>
#include <QUuid>
#include <memory>
#include <optional>

class AppController;
class DownloadQueueView;
class EmptyStateWidget;
class ElidedLabel;
class InspectorSheet;
class JobFilterProxy;
class JobListModel;
class QLabel;
class QPushButton;
class QLineEdit;
class QSettings;
class QSplitter;
class QToolBar;
class RecoveryBanner;
class SheetPresenter;
class Sidebar;
class TaskInspector;
class WindowToolbar;

// The inspector shown over a narrow window: "任务详情", "完成" and the inspector.
class InspectorSheet : public QDialog {
    Q_OBJECT
public:
    InspectorSheet(AppController& controller, QWidget* parent);
    TaskInspector* pane() const { return m_pane; }
    QPushButton* doneButton() const { return m_done; }

private:
    TaskInspector* m_pane;
    QPushButton* m_done;
};

// The application's window: the sidebar beside the job list or table, the search field, and
// the task inspector as a column (1200 px and wider) or as a sheet. It holds the window's view
// state (section, queue, search, selection, inspector flag); job state stays in the controller.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // `settings` keeps the inspector flag ("Morvane.showInspector") with the window's geometry;
    // the application's default settings when none is given. It must outlive the window. The
    // flag is restored only with a kept geometry.
    explicit MainWindow(AppController& controller, QSettings* settings = nullptr, QWidget* parent = nullptr);
    ~MainWindow() override;

    // ---- view state
    std::optional<DownloadSection> section() const { return m_filter.section; }
    std::optional<QString> queueFilter() const { return m_filter.queueFilter; }
    QString searchText() const { return m_filter.searchText; }
    std::optional<QUuid> selectedID() const { return m_selectedID; }
    // The selected job as the controller has it now; nothing when it is gone.
    std::optional<DownloadRow> selectedJob() const;
    bool showingInspector() const { return m_showingInspector; }
    QSizeF windowSize() const { return m_windowSize; }
    InspectorPlacement inspectorPlacement() const;
    bool isCompact() const;
    QString navigationTitle() const;
    // Puts the window where and as large as it was when the flag or the window was last kept;
    // false when nothing was kept (a first launch).
    bool restoreKeptGeometry();

    // ---- parts, for the sheets and the toolbar built on this window, and for tests
    AppController& controller() const { return m_controller; }
    Sidebar* sidebar() const { return m_sidebar; }
    DownloadQueueView* queueView() const { return m_queue; }
    JobListModel* jobModel() const { return m_model; }
    JobFilterProxy* jobProxy() const { return m_proxy; }
    QLineEdit* searchField() const { return m_search; }
    QToolBar* toolBar() const { return m_toolBar; }
    ElidedLabel* titleLabel() const { return m_title; }
    QWidget* inspectorColumn() const { return m_inspectorColumn; }
    TaskInspector* inspectorColumnPane() const { return m_columnPane; }
    // The open inspector sheet, if any.
    InspectorSheet* inspectorSheet() const;
    // A new inspector sheet following the selection (the sheet presenter shows it).
    InspectorSheet* makeInspectorSheet();
    SheetPresenter* sheetPresenter() const { return m_presenter; }
    WindowToolbar* windowToolbar() const { return m_toolbarItems; }
    RecoveryBanner* recoveryBanner() const { return m_banner; }
    QSplitter* splitter() const { return m_splitter; }

public Q_SLOTS:
    void setSection(const std::optional<DownloadSection>& section);
    void setQueueFilter(const std::optional<QString>& queue);
    void setSearchText(const QString& text);
    void setSelectedID(const std::optional<QUuid>& id);
    // Selects the job and turns the inspector on (column or sheet, by the window's width).
    void showDetails(const QUuid& id);
    void setShowingInspector(bool showing);
    // The new-download sheet's request (menu, empty state, toolbar).
    void requestNewDownload();

Q_SIGNALS:
    void selectedIDChanged(const std::optional<QUuid>& id);
    void showingInspectorChanged(bool showing);
    void newDownloadRequested();
    void filterChanged();
    // The first time the window is shown (after launch()).
    void firstShown();
    // The user closed the window.
    void closed();

protected:
    void showEvent(QShowEvent* event) override;
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void launchController();
    void applyFilter();
    void updateTitle();
    void updateLayout();

    AppController& m_controller;
    std::unique_ptr<QSettings> m_ownSettings;
    QSettings* m_settings;
    JobListModel* m_model;
    JobFilterProxy* m_proxy;
    JobFilter m_filter;
    std::optional<QUuid> m_selectedID;
    bool m_showingInspector = false;
    QSizeF m_windowSize{1120, 700};
    bool m_launched = false;
    bool m_launchPending = false;

    QToolBar* m_toolBar;
    QLineEdit* m_search;
    QSplitter* m_splitter;
    Sidebar* m_sidebar;
    QWidget* m_detail;
    ElidedLabel* m_title;
    DownloadQueueView* m_queue;
    QWidget* m_inspectorColumn;
    TaskInspector* m_columnPane;
    RecoveryBanner* m_banner;
    SheetPresenter* m_presenter = nullptr;
    WindowToolbar* m_toolbarItems = nullptr;
};
