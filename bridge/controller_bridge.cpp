#include "controller/app_controller.h"

#include "bridge/local_bridge.h"
#include "engine/values/errors.h"
#include "engine/values/json_codec.h"

#include <QCoreApplication>
#include <algorithm>

using namespace tolvern;

namespace {

const QString kReadingKey = QStringLiteral("正在读取钥匙串配对码");
const QString kNoKey = QStringLiteral("无法读取配对码");
const QString kStartFailed = QStringLiteral("浏览器连接启动失败");

QString renewalFailedMessage(const QString& description)
{
    return QStringLiteral("重新生成配对码失败：") + description + QLatin1Char('\n')
        + QStringLiteral("旧配对码已在本次运行中停用，浏览器扩展的请求都会被拒绝；除非重新生成成功，"
                         "下次启动时会恢复使用钥匙串中保存的配对码。");
}

// Runs `work` on the main thread. The application object outlives every controller, so
// the call is never dropped on the way: a controller that is gone by then is seen as such
// by `work` itself.
template <typename F>
void onMainThread(F work)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

} // namespace

void AppController::accessPairingKey(PairingKeyProvider provider, bool renewal)
{
    if (m_pairingTask)
        return;
    publish(m_bridgeStatus, kReadingKey, &AppController::bridgeStatusChanged);
    auto* task = new TaskHandle(this);
    m_pairingTask = task;
    QPointer<AppController> self(this);
    // The keychain may take long to answer, or never: the call is never awaited, also not
    // when the controller goes (see ~AppController).
    task->startDetached([self, provider = std::move(provider), renewal](std::stop_token) -> std::function<void()> {
        try {
            const QString code = provider();
            return [self, code] {
                if (!self)
                    return;
                self->m_pairingRenewalFailed = false;
                self->publish(self->m_pairingToken, code, &AppController::pairingTokenChanged);
                self->m_pairingTask = nullptr;
                if (self->m_booted)
                    self->restartBridge();
            };
        } catch (...) {
            const QString description = describe(std::current_exception());
            return [self, description, renewal] {
                if (!self)
                    return;
                self->m_pairingTask = nullptr;
                self->publish(self->m_bridgeStatus, kNoKey, &AppController::bridgeStatusChanged);
                if (!renewal) {
                    self->setErrorMessage(description);
                    return;
                }
                // The user meant to revoke the code: it must not keep working unseen. It stays
                // in the keychain, so the next start reads it again.
                self->m_pairingRenewalFailed = true;
                self->publish(self->m_pairingToken, QString(), &AppController::pairingTokenChanged);
                if (self->m_booted)
                    self->restartBridge();
                self->setErrorMessage(renewalFailedMessage(description));
            };
        }
    });
}

void AppController::resetPairingToken()
{
    accessPairingKey(m_services.rotatePairingKey, true);
}

void AppController::restartBridge()
{
    if (m_bridge) {
        m_bridge->stop();
        delete m_bridge;
        m_bridge = nullptr;
    }
    const int generation = ++m_bridgeGeneration;
    // After a failed renewal a bridge without a code keeps the port, so nothing else takes
    // the extension's requests, and refuses them all; its readiness is not news to the views.
    const bool refusing = m_pairingToken.isEmpty();
    if (refusing) {
        publish(m_bridgeStatus, kNoKey, &AppController::bridgeStatusChanged);
        if (!m_pairingRenewalFailed)
            return;
    }

    QPointer<AppController> self(this);
    auto enqueue = [self](const DownloadSpec& spec, BridgeReply reply) {
        onMainThread([self, spec, reply] {
            if (!self)
                return reply(std::nullopt); // the application is closing
            try {
                reply(self->enqueueFromBrowser(spec));
            } catch (...) {
                reply(std::nullopt);
            }
        });
    };
    auto status = [self, generation, refusing](const QString& text) {
        onMainThread([self, generation, refusing, text] {
            if (self && self->m_bridgeGeneration == generation && !refusing)
                self->publish(self->m_bridgeStatus, text, &AppController::bridgeStatusChanged);
        });
    };
    auto receipt = [self](const QUuid& requestID, BridgeReply reply) {
        onMainThread([self, requestID, reply] { reply(self ? self->receipt(requestID) : std::nullopt); });
    };

    auto* bridge = new LocalBridge(m_pairingToken, std::move(enqueue), std::move(status), std::move(receipt),
                                   m_services.bridgePort, LocalBridge::kDefaultDeadline, this);
    try {
        bridge->start();
    } catch (const std::exception& e) {
        delete bridge;
        if (refusing)
            return;
        publish(m_bridgeStatus, kStartFailed, &AppController::bridgeStatusChanged);
        setErrorMessage(describe(e));
        return;
    }
    m_bridge = bridge;
}

QUuid AppController::enqueueFromBrowser(const DownloadSpec& spec)
{
    const std::optional<QUuid> previous = spec.requestID ? receipt(*spec.requestID) : std::nullopt;
    const QUuid id = enqueue(spec);
    const bool listed = std::any_of(m_jobs.begin(), m_jobs.end(), [&](const DownloadRow& job) { return job.id == id; });
    if (!previous && listed) {
        publish(m_browserDownloadID, std::optional<QUuid>(id), &AppController::browserDownloadIDChanged);
        if (m_browserDownloadPresenter)
            m_browserDownloadPresenter(*this);
    }
    return id;
}

std::optional<QUuid> AppController::receipt(const QUuid& requestID) const
{
    const auto it = m_receipts.constFind(json::uuidText(requestID));
    if (it != m_receipts.constEnd())
        return it.value();
    for (const DownloadRow& job : m_jobs)
        if (job.requestID == requestID)
            return job.id;
    return std::nullopt;
}

void AppController::copyPairingToken()
{
    if (m_pairingToken.isEmpty() || !m_services.copySecret)
        return;
    m_services.copySecret(m_pairingToken);
}

void AppController::closeBrowserDownloadWindow()
{
    // Forget the window first, so it sees itself released when the id changes.
    m_browserDownloadWindow = nullptr;
    publish(m_browserDownloadID, std::nullopt, &AppController::browserDownloadIDChanged);
}
