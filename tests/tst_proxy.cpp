// The depot behind a proxy: which requests take which proxy, a download through a proxy of the test's
// own on 127.0.0.1 (seen in its log), and the sentences for a proxy that refuses or asks for a login.
#include "support/FakePlatform.h"
#include "support/HttpFixtureServer.h"
#include "support/TestProxy.h"
#include "support/Wait.h"

#include "download/DownloadFailure.h"
#include "download/DownloadProxy.h"
#include "download/Downloader.h"
#include "install/InstallSession.h"
#include "platform/QtCompat.h"
#include "tools/InstallPlan.h"
#include "tools/ToolCatalogue.h"

#include <QFile>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace vela;
using namespace Qt::StringLiterals;
using Server = test::HttpFixtureServer;

namespace {

// What a request to url takes: "direct", or the proxy's "host:port".
QString route(const ProxyChoice &choice, const QUrl &url) {
    const QNetworkProxy proxy = proxyFor(choice, url);
    if (proxy.type() == QNetworkProxy::NoProxy)
        return u"direct"_s;
    return u"%1:%2"_s.arg(proxy.hostName()).arg(proxy.port());
}

} // namespace

class TestProxyRoutes : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void cleanup() {
        qunsetenv("http_proxy");
        qunsetenv("no_proxy");
        useProxyChoice(ProxyChoice{ProxyChoice::Mode::None, {}});
    }

    void setting_data() {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("route"); // empty: the setting is refused
        const QString fixed = u"http://10.1.2.3:3128/"_s;
        QTest::newRow("a proxy, for the depot")
            << fixed << u"http://depo.example:8080/install/x"_s << u"10.1.2.3:3128"_s;
        QTest::newRow("a proxy, never for 127.0.0.1")
            << fixed << u"http://127.0.0.1:8765/install/x"_s << u"direct"_s;
        QTest::newRow("nor for the rest of 127/8") << fixed << u"http://127.0.0.2/"_s << u"direct"_s;
        QTest::newRow("nor for localhost") << fixed << u"http://localhost:8765/"_s << u"direct"_s;
        QTest::newRow("nor for ::1") << fixed << u"http://[::1]:8765/"_s << u"direct"_s;
        QTest::newRow("nor for a folder") << fixed << u"file:///E:/VelaDepot/install/x"_s << u"direct"_s;
        QTest::newRow("none") << u"none"_s << u"http://depo.example/"_s << u"direct"_s;
        QTest::newRow("in capitals, with blanks") << u" NONE "_s << u"http://depo.example/"_s << u"direct"_s;
        QTest::newRow("no port") << u"http://proxy.lan/"_s << u"http://depo.example/"_s << QString();
        QTest::newRow("not HTTP") << u"socks5://proxy.lan:1080/"_s << u"http://depo.example/"_s << QString();
        QTest::newRow("a path") << u"http://proxy.lan:3128/x"_s << u"http://depo.example/"_s << QString();
        QTest::newRow("a login") << u"http://ana:tajna@proxy.lan:3128/"_s << u"http://depo.example/"_s
                                 << QString();
        QTest::newRow("a word it does not know") << u"sistem"_s << u"http://depo.example/"_s << QString();
    }

    void setting() {
        QFETCH(QString, setting);
        QFETCH(QString, url);
        QFETCH(QString, route);
        QString problem;
        const std::optional<ProxyChoice> choice = parseProxySetting(setting, &problem);
        if (route.isEmpty()) {
            QVERIFY(!choice);
            // A password is not shown back.
            const QString shown = QString(setting.trimmed()).replace(u":tajna@"_s, u":***@"_s);
            QVERIFY2(problem.startsWith(u"Podešavanje DownloadProxy „%1“ nije ispravno"_s.arg(shown)),
                     qPrintable(problem));
            QVERIFY(!problem.contains(u"tajna"_s));
            return;
        }
        QVERIFY2(choice, qPrintable(problem));
        QCOMPARE(::route(*choice, QUrl(url)), route);
    }

    // "system" away from Windows: the environment's proxy, and its exceptions.
    void systemFromTheEnvironment_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("route");
        QTest::newRow("the depot") << u"http://depo.example:8080/"_s << u"10.1.2.3:3128"_s;
        QTest::newRow("an exception of no_proxy") << u"http://depo.lan/"_s << u"direct"_s;
        QTest::newRow("127.0.0.1") << u"http://127.0.0.1:8765/"_s << u"direct"_s;
    }

    void systemFromTheEnvironment() {
        QFETCH(QString, url);
        QFETCH(QString, route);
        if (QSysInfo::productType() == QLatin1String("windows"))
            QSKIP("Windows gives its proxy from the Internet settings, not from the environment");
        qputenv("http_proxy", "http://10.1.2.3:3128");
        qputenv("no_proxy", "depo.lan");
        QCOMPARE(::route(ProxyChoice{}, QUrl(url)), route);
    }

    // A download for a depot elsewhere goes through the proxy, which the proxy's log shows; one
    // for 127.0.0.1 does not touch it.
    void downloadThroughTheProxy() {
        Server origin;
        origin.setRoute(u"/install/alati/AnyDesk.exe"_s, {.body = QByteArray(70000, 'a')});
        test::TestProxy proxy(origin.port());
        useProxyChoice(*parseProxySetting(proxy.url()));
        Downloader downloader;

        DownloadRequest request(QUrl(u"http://depo.example:8080/install/alati/AnyDesk.exe"_s));
        const DownloadResult through = test::downloadAndWait(downloader, request);
        QVERIFY2(through.ok(), qPrintable(through.errorText));
        QCOMPARE(through.body, QByteArray(70000, 'a'));
        QCOMPARE(proxy.log(),
                 QStringList{u"GET http://depo.example:8080/install/alati/AnyDesk.exe HTTP/1.1"_s});

        request.url = origin.url(u"/install/alati/AnyDesk.exe"_s);
        const DownloadResult direct = test::downloadAndWait(downloader, request);
        QVERIFY2(direct.ok(), qPrintable(direct.errorText));
        QCOMPARE(proxy.log().size(), 1);
    }

    // A proxy that refuses, or one that wants a login, each get their sentence, before Qt's words.
    void proxyFailures_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("kind");
        QTest::newRow("nobody at the proxy's port") << u"closed"_s << int(FailureKind::ProxyRefused);
        QTest::newRow("asks for a login") << u"login"_s << int(FailureKind::ProxyCredentials);
    }

    void proxyFailures() {
        QFETCH(QString, how);
        QFETCH(int, kind);
        Server origin;
        origin.setRoute(u"/x"_s, {.body = "telo"});
        test::TestProxy proxy(origin.port());
        proxy.requireCredentials("ana:tajna");
        QString setting = proxy.url();
        if (how == QLatin1String("closed"))
            setting = u"http://127.0.0.1:%1/"_s.arg(Server::unusedPort());
        useProxyChoice(*parseProxySetting(setting));
        Downloader downloader;
        const DownloadResult result =
            test::downloadAndWait(downloader, DownloadRequest(QUrl(u"http://depo.example/x"_s)));
        QVERIFY(!result.ok());
        QCOMPARE(int(failureOf(result).kind), kind);
        QCOMPARE(explainedDownloadFailure(result),
                 failureSentence({FailureKind(kind)}) + QLatin1Char('\n') + result.errorText);
    }

    // The session takes the setting for every job: a tool fetched from a depot elsewhere goes through
    // the proxy; a setting that is none of its forms refuses the job with its sentence.
    void sessionUsesTheSetting() {
        Server origin;
        const QString path = QString::fromUtf16(toolEntry(ToolId::AnyDesk).urlPath);
        origin.setRoute(u"/"_s + path, {.body = QByteArray(5000, 'd')});
        test::TestProxy proxy(origin.port());
        QTemporaryDir drive;
        test::FakePlatform platform(drive.path());
        Settings settings = Settings::defaults();
        settings.downloadBaseUrl = u"http://depo.example:8080/"_s;
        settings.downloadProxy = proxy.url();
        InstallSession session(platform, settings, FormatSettings{});
        std::optional<JobResult> result;
        connect(&session, &InstallSession::jobFinished, this,
                [&](const JobResult &r, const JobEnd &) { result = r; });
        QVERIFY(!session.startJob(planFor(toolEntry(ToolId::AnyDesk)), u"Castell"_s));
        QVERIFY(QTest::qWaitFor([&] { return result.has_value(); }, 20000));
        QVERIFY2(result->ok(), qPrintable(result->message));
        QVERIFY2(proxy.log().contains(u"GET http://depo.example:8080/%1 HTTP/1.1"_s.arg(path)),
                 qPrintable(proxy.log().join(u'\n')));

        settings.downloadProxy = u"proksi.lan"_s;
        InstallSession refusing(platform, settings, FormatSettings{});
        const SessionRefusal refusal = refusing.startJob(planFor(toolEntry(ToolId::AnyDesk)), u"Castell"_s);
        QCOMPARE(int(refusal.reason), int(SessionRefusal::Reason::ProxySetting));
        QVERIFY(refusal.problem.contains(u"DownloadProxy „proksi.lan“"_s));
    }
};

QTEST_GUILESS_MAIN(TestProxyRoutes)
#include "tst_proxy.moc"
