// etichetta: gui
// Il controllo degli aggiornamenti dalla finestra principale, contro un server HTTP locale.
#include <gtest/gtest.h>

#include "base/i18n.h"
#include "online/servizi_online.h"
#include "shell/app.h"
#include "supporto/gui.h"
#include "supporto/server_http.h"
#include "supporto/supporto.h"
#include "tk/tk.h"

using namespace ormeggio;
using namespace std::chrono_literals;

namespace {

// Fixture that runs the App against a local HTTP server and records the Tk dialogs it would show,
// so each test can check the window title, the Help menu and the requests received.
class AppOnline : public ::testing::Test {
protected:
    prove::CasaTemporanea casa;
    prove::ServerHttp server;
    std::shared_ptr<App> app;
    void SetUp() override {
        prove::prepara_tk();
        // Points the online services at the local server before any App is built; TearDown sets it
        // back to empty, after dropping the App.
        imposta_url_servizi(server.url());
    }
    void TearDown() override {
        app.reset();
        imposta_url_servizi("");
    }
    // Serves a JSON body with the given version, optionally delayed so a test can observe the
    // state while the reply is still pending.
    void pubblica(const std::string& versione, std::chrono::milliseconds ritardo = 0ms) {
        server.imposta("/ormeggio/latest.php",
                       {200, "{\"version\": \"" + versione + "\"}", ritardo, false});
    }
    std::vector<std::string> voci_aiuto() {
        std::vector<std::string> r;
        // "index end" returns the last entry's index, so the loop below is inclusive; separators
        // become "---" because they have no label.
        int ultimo = std::stoi(tk::chiama(".menu.aiuto", "index", "end"));
        for (int i = 0; i <= ultimo; ++i)
            r.push_back(tk::chiama(".menu.aiuto", "type", i) == "separator"
                            ? "---"
                            : tk::chiama(".menu.aiuto", "entrycget", i, "-label"));
        return r;
    }
    // Attende che i dialoghi registrati siano n.
    bool attendi_dialoghi(size_t n) {
        // Uses >= rather than ==, so extra dialogs still satisfy the wait and the caller must
        // check the exact count itself.
        return tk::attendi_finche([&] { return prove::dialoghi_chiamati().size() >= n; }, 10s);
    }
};

TEST_F(AppOnline, ControlloAutomaticoCambiaIlTitoloSenzaFinestre) {
    pubblica("1.35.0");
    app = App::crea();
    // Parte da solo 200 ms dopo la costruzione.
    ASSERT_TRUE(tk::attendi_finche(
        [] { return tk::chiama("wm", "title", ".") != "Ormeggio v1.34.3"; }, 10s));
    EXPECT_EQ(tk::chiama("wm", "title", "."), "Ormeggio v1.34.3 — Nuova versione 1.35.0 disponibile");
    EXPECT_TRUE(prove::dialoghi_chiamati().empty());
    auto richieste = server.richieste();
    ASSERT_EQ(richieste.size(), 1u);
    // The check sends a GET whose query string carries the operating system, plus a User-Agent
    // with the app's version.
    EXPECT_EQ(richieste[0].rfind("GET /ormeggio/latest.php?os=Linux HTTP/1.1", 0), 0u);
    EXPECT_NE(richieste[0].find("User-Agent: Ormeggio/1.34.3"), std::string::npos);
    EXPECT_EQ(voci_aiuto(), (std::vector<std::string>{"File di aiuto", "Novità",
                                                      "Controlla aggiornamenti", "Nota privacy",
                                                      "---", "Informazioni su Ormeggio…"}));
}

TEST_F(AppOnline, ControlloAutomaticoSenzaNovitaOConErroreTace) {
    // A current version, a 404, and a third response with its last flag set must all leave the
    // title unchanged and show no dialog.
    for (auto risposta : {prove::RispostaHttp{200, "{\"version\": \"1.34.3\"}", 0ms, false},
                          prove::RispostaHttp{404, "", 0ms, false},
                          prove::RispostaHttp{200, "[]", 0ms, true}}) {
        server.imposta("/ormeggio/latest.php", risposta);
        size_t prima = server.richieste().size();
        app = App::crea();
        // Waits for a request beyond the count taken before this App was created, so earlier
        // iterations don't satisfy it.
        ASSERT_TRUE(tk::attendi_finche([&] { return server.richieste().size() > prima; }, 10s));
        // The predicate is never true, so this just keeps the event loop running for 300 ms,
        // giving the App time to handle the reply.
        tk::attendi_finche([] { return false; }, 300ms);
        EXPECT_EQ(tk::chiama("wm", "title", "."), "Ormeggio v1.34.3");
        EXPECT_TRUE(prove::dialoghi_chiamati().empty());
        app.reset();
        // Prepares Tk again so the next App starts from the same state.
        prove::prepara_tk();
    }
}

TEST_F(AppOnline, ControlloManualeMostraAttesaEPoiLEsito) {
    struct Caso {
        prove::RispostaHttp risposta;
        std::string atteso;
    };
    // Each reply is delayed 600 ms, so the waiting window is still open when the test inspects it.
    const std::vector<Caso> casi = {
        {{200, "{\"version\": \"1.40.0\"}", 600ms, false},
         "tk_messageBox -title=Controlla aggiornamenti -message=È disponibile la versione 1.40.0."},
        {{200, "{\"version\": \"v1.34.3\"}", 600ms, false},
         "tk_messageBox -title=Controlla aggiornamenti -message=Nessun aggiornamento: stai usando "
         "la versione più recente (1.34.3)."},
        {{404, "", 600ms, false},
         "tk_messageBox -title=Controlla aggiornamenti -message=Errore di connessione: non è stato "
         "possibile contattare il server.\n\nControlla la connessione a Internet e riprova.\n\nil "
         "server ha risposto 404"},
        {{200, "{\"version\": \"parola\"}", 600ms, false},
         "tk_messageBox -title=Controlla aggiornamenti -message=Errore di connessione: non è stato "
         "possibile contattare il server.\n\nControlla la connessione a Internet e riprova.\n\nil "
         "server non ha indicato una versione"},
    };
    pubblica("1.34.3");
    app = App::crea();
    ASSERT_TRUE(tk::attendi_finche([&] { return server.richieste().size() == 1; }, 10s));
    // Lets the automatic check started at construction finish, so its request does not mix with
    // the manual cases.
    tk::attendi_finche([] { return false; }, 200ms);
    for (const auto& c : casi) {
        server.imposta("/ormeggio/latest.php", c.risposta);
        // Clears the recorded calls so each case must produce exactly one dialog.
        tk::script("set ::prove::chiamate {}");
        int scatti = 0;
        app->_controlla_aggiornamenti(true);
        // La finestra d'attesa tiene l'input mentre il ciclo degli eventi continua.
        std::string attesa = tk::chiama("grab", "current");
        ASSERT_FALSE(attesa.empty());
        EXPECT_EQ(tk::chiama("wm", "title", attesa), "Controlla aggiornamenti");
        EXPECT_EQ(tk::chiama(attesa + ".testo", "cget", "-text"), "Connessione al server in corso…");
        // La croce della finestra: Tk esegue il gestore, e senza gestore la distrugge.
        const std::string gestore = tk::chiama("wm", "protocol", attesa, "WM_DELETE_WINDOW");
        ASSERT_FALSE(gestore.empty());
        // Running the close handler must leave the waiting window open: closing is ignored while
        // the request is pending.
        tk::script(gestore);
        EXPECT_TRUE(tk::esiste(attesa));
        // The 100 ms timer must fire exactly once before the dialog, proving events keep flowing
        // during the wait.
        tk::dopo(100, [&] { ++scatti; });
        ASSERT_TRUE(attendi_dialoghi(1));
        EXPECT_EQ(scatti, 1);
        EXPECT_FALSE(tk::esiste(attesa));
        EXPECT_EQ(tk::chiama("grab", "current"), "");
        auto dialoghi = prove::dialoghi_chiamati();
        ASSERT_EQ(dialoghi.size(), 1u);
        EXPECT_EQ(dialoghi[0], c.atteso);
    }
    // The title still names 1.40.0 from the first case; the later results didn't change it.
    EXPECT_EQ(tk::chiama("wm", "title", "."), "Ormeggio v1.34.3 — Nuova versione 1.40.0 disponibile");
}

TEST_F(AppOnline, SenzaIndirizzoNienteReteNeVociNeAttesa) {
    // With no URL the menu loses the online entries, the manual check only reports that it isn't
    // configured, and no request reaches the server.
    imposta_url_servizi("");
    app = App::crea();
    tk::attendi_finche([] { return false; }, 400ms);
    EXPECT_EQ(voci_aiuto(),
              (std::vector<std::string>{"File di aiuto", "---", "Informazioni su Ormeggio…"}));
    app->_controlla_aggiornamenti(true);
    EXPECT_EQ(tk::chiama("grab", "current"), "");
    auto dialoghi = prove::dialoghi_chiamati();
    ASSERT_EQ(dialoghi.size(), 1u);
    EXPECT_EQ(dialoghi[0], "tk_messageBox -title=Controlla aggiornamenti -message=Il controllo "
                           "degli aggiornamenti non è configurato.");
    EXPECT_TRUE(server.richieste().empty());
}

}  // namespace
