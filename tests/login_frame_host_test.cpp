// etichetta: gui
// La chiave dell'host nel modulo di accesso vero, sotto Xvfb, contro il server SSH
// di prova: prima volta, stessa chiave, chiave cambiata rifiutata o accettata,
// chiave nota dal known_hosts dell'utente. Le domande sono procedure Tcl con
// risposte preparate.
// gtest prima di Tk: le macro di X11 (None, Bool) romperebbero le sue intestazioni.
// clang-format off
#include <gtest/gtest.h>
// clang-format on

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "base/i18n.h"
#include "remote/prova_sudo.h"
#include "remote/registro.h"
#include "sessions/host_noti.h"
#include "sessions/login_frame.h"
#include "shell/app.h"
#include "supporto/gui.h"
#include "supporto/supporto.h"
#include "tk/tk.h"

namespace fs = std::filesystem;
using namespace ormeggio;
using namespace std::chrono_literals;

namespace {

using prove::chiave_finta;
using prove::chiave_server;
using prove::nome_server;

std::string impronta_di(const std::string& tipo_base64) {
    const std::string b64 = tipo_base64.substr(tipo_base64.find(' ') + 1);
    return impronta_sha256(prove::esegui_locale("printf %s " + b64 + " | base64 -d"));
}


unsigned modo(const std::string& percorso) {
    struct stat st {};
    if (::stat(percorso.c_str(), &st) != 0) return 07777777;
    return st.st_mode & 07777;
}

// Le opzioni dell'ultima chiamata a tk_messageBox sostituita.
std::map<std::string, std::string> opzioni_ultimo_dialogo() {
    std::map<std::string, std::string> r;
    auto chiamate = tk::Obj(tk::chiama("set", "::prove::chiamate")).lista();
    if (chiamate.empty()) return r;
    auto argomenti = tk::dividi_lista(tk::dividi_lista(chiamate.back()).at(1));
    for (size_t i = 0; i + 1 < argomenti.size(); i += 2) r[argomenti[i]] = argomenti[i + 1];
    return r;
}

class ChiaveHostNelModulo : public testing::Test {
  protected:
    void SetUp() override {
        prove::prepara_finestra_login();
    }
    void TearDown() override {
        if (client) client->chiudi();
        client.reset();
        f.reset();
        set_language("it");
    }

    void crea_modulo() {
        f.reset();
        client.reset();
        connessioni = 0;
        f = LoginFrame::crea(".", [this](std::shared_ptr<ssh::Connessione> c, auto&&...) {
            ++connessioni;
            client = std::move(c);
        }, prova_sudo);
        tk::chiama("pack", f->percorso, "-fill", "both", "-expand", 1);
        tk::chiama("update");
    }

    // Connette dal modulo con quella password e attende l'esito.
    void connetti(const std::string& password) {
        crea_modulo();
        f->var_host->set(prove::fatto_ssh("HOST"));
        f->var_porta->set(prove::fatto_ssh("PORTA"));
        f->var_utente->set(prove::fatto_ssh("UTENTE"));
        f->var_password->set(password);
        tk::chiama(f->btn_connetti, "invoke");
        ASSERT_TRUE(tk::attendi_finche(
            [&] {
                return connessioni > 0 ||
                       tk::chiama(f->btn_connetti, "instate", "!disabled") == "1";
            },
            25s));
    }

    std::string stato() { return tk::chiama(f->label_stato, "cget", "-text"); }
    std::string colore() { return tk::chiama(f->label_stato, "cget", "-foreground"); }
    bool browser_aperto() { return connessioni == 1 && client && client->aperta(); }

    prove::CasaTemporanea casa;
    std::shared_ptr<LoginFrame> f;
    std::shared_ptr<ssh::Connessione> client;
    int connessioni = 0;
};

}  // namespace

TEST_F(ChiaveHostNelModulo, PrimaVoltaSiRicordaPoiNessunaDomanda) {
    const std::string attesa = nome_server() + " " + chiave_server() + "\n";
    connetti(prove::fatto_ssh("PASSWORD"));
    ASSERT_TRUE(browser_aperto()) << stato();
    EXPECT_EQ(prove::leggi_file(FILE_HOST_NOTI()), attesa);
    EXPECT_EQ(modo(FILE_HOST_NOTI()), 0600u);
    EXPECT_EQ(modo(CARTELLA_CONFIG()), 0700u);
    const auto scritto = fs::last_write_time(FILE_HOST_NOTI());

    // L'impronta del server nuovo nel registro dei comandi, una volta sola.
    const std::string impronta = impronta_di(chiave_server());
    auto volte = [&] {
        const std::string r = prove::leggi_file(registro::FILE_REGISTRO());
        size_t n = 0;
        for (size_t i = r.find(impronta); i != std::string::npos; i = r.find(impronta, i + 1)) ++n;
        return n;
    };
    EXPECT_EQ(volte(), 1u);

    connetti(prove::fatto_ssh("PASSWORD"));
    ASSERT_TRUE(browser_aperto()) << stato();
    EXPECT_EQ(prove::leggi_file(FILE_HOST_NOTI()), attesa);
    EXPECT_EQ(fs::last_write_time(FILE_HOST_NOTI()), scritto);
    EXPECT_TRUE(prove::dialoghi_chiamati().empty());
    EXPECT_EQ(volte(), 1u);
}

// Il known_hosts dell'utente ha la chiave ECDSA del server (che ha anche una
// ed25519): si chiede quella, nessuna domanda di chiave cambiata. Una chiave di un
// tipo che il server non ha più non è "cambiata": la domanda lo dice.
TEST_F(ChiaveHostNelModulo, SiUsaIlTipoGiaNoto) {
    fs::create_directories(casa.percorso() + "/.ssh");
    std::string ecdsa = prove::leggi_file(prove::fatto_ssh("CHIAVE_HOST_ECDSA"));
    ecdsa = ecdsa.substr(0, ecdsa.find(' ', ecdsa.find(' ') + 1));
    prove::scrivi_file(FILE_HOST_NOTI_UTENTE(), nome_server() + " " + ecdsa + "\n");
    connetti(prove::fatto_ssh("PASSWORD"));
    ASSERT_TRUE(browser_aperto()) << stato();
    EXPECT_TRUE(prove::dialoghi_chiamati().empty());
    EXPECT_FALSE(fs::exists(FILE_HOST_NOTI()));
    client->chiudi();

    // Solo una chiave ecdsa-sha2-nistp384 finta: il server non ne ha di quel tipo.
    const std::string cartella = prove::cartella_temporanea("finta");
    prove::esegui_locale("ssh-keygen -q -t ecdsa -b 384 -N '' -f " + cartella + "/k");
    std::string finta = prove::leggi_file(cartella + "/k.pub");
    fs::remove_all(cartella);
    prove::scrivi_file(FILE_HOST_NOTI_UTENTE(),
                       nome_server() + " " + finta.substr(0, finta.find(' ', finta.find(' ') + 1)) +
                           "\n");
    prove::risposte_dialoghi({"no"});
    connetti(prove::fatto_ssh("PASSWORD"));
    EXPECT_EQ(connessioni, 0);
    ASSERT_EQ(prove::dialoghi_chiamati().size(), 1u);
    EXPECT_NE(prove::dialoghi_chiamati()[0].find("di un tipo non ancora registrato"),
              std::string::npos)
        << prove::dialoghi_chiamati()[0];
}

// Il nostro file ha un'altra chiave per [127.0.0.1]:porta, come dopo una
// reinstallazione del server o con qualcuno in mezzo.
TEST_F(ChiaveHostNelModulo, ChiaveCambiata) {
    struct Caso {
        const char* lingua;
        const char* risposta;
        bool password_giusta;
        bool connette;
        const char* stato;  // iniziale attesa della riga di stato se non connette
    };
    // Con "No" la password sbagliata non arriva mai al server: l'errore è il rifiuto
    // della chiave, non un accesso negato.
    const Caso casi[] = {
        {"it", "no", false, false,
         "Errore:\nchiave del server non accettata: connessione interrotta senza inviare "
         "credenziali"},
        {"en", "no", false, false,
         "Error:\nserver key not accepted: connection closed without sending any credentials"},
        {"it", "yes", true, true, ""},
    };
    const std::string vera = chiave_server();
    for (const auto& c : casi) {
        set_language(c.lingua);
        const std::string finta = chiave_finta();
        const std::string contenuto =
            "# il mio server\n" + nome_server() + " " + finta + "\naltro.example " + finta + "\n";
        fs::create_directories(CARTELLA_CONFIG());
        prove::scrivi_file(FILE_HOST_NOTI(), contenuto);
        prove::prepara_tk();
        prove::risposte_dialoghi({c.risposta});

        connetti(c.password_giusta ? prove::fatto_ssh("PASSWORD") : "sbagliata");

        // Una sola domanda, di avvertimento, con "No" come risposta predefinita.
        ASSERT_EQ(prove::dialoghi_chiamati().size(), 1u) << c.lingua << c.risposta;
        auto opzioni = opzioni_ultimo_dialogo();
        EXPECT_EQ(opzioni["-icon"], "warning");
        EXPECT_EQ(opzioni["-type"], "yesno");
        EXPECT_EQ(opzioni["-default"], "no");
        EXPECT_EQ(opzioni["-title"], std::string(c.lingua) == "it" ? "Chiave del server cambiata"
                                                                   : "Server key changed");
        const std::string testo = opzioni["-message"] + "\n" + opzioni["-detail"];
        const std::string avvertimento =
            std::string(c.lingua) == "it" ? "intercettare" : "intercepting";
        for (const std::string& atteso : {std::string("127.0.0.1"), prove::fatto_ssh("PORTA"),
                                          impronta_di(finta), impronta_di(vera), avvertimento})
            EXPECT_NE(testo.find(atteso), std::string::npos) << atteso << " in:\n" << testo;

        if (c.connette) {
            ASSERT_TRUE(browser_aperto()) << stato();
            EXPECT_EQ(prove::leggi_file(FILE_HOST_NOTI()), "# il mio server\naltro.example " +
                                                               finta + "\n" + nome_server() + " " +
                                                               vera + "\n");
            EXPECT_EQ(modo(FILE_HOST_NOTI()), 0600u);
        } else {
            EXPECT_EQ(connessioni, 0);
            EXPECT_EQ(stato(), c.stato);
            EXPECT_EQ(colore(), "red");
            EXPECT_EQ(tk::chiama(f->btn_connetti, "instate", "!disabled"), "1");
            EXPECT_EQ(prove::leggi_file(FILE_HOST_NOTI()), contenuto);
        }
        if (client) client->chiudi();
    }
}

// Una chiave nel known_hosts dell'utente, con i nomi cifrati da ssh-keygen -H,
// vale come nota: nessuna domanda, e il nostro file non si scrive.
TEST_F(ChiaveHostNelModulo, NotaDalKnownHostsDellUtente) {
    fs::create_directories(casa.percorso() + "/.ssh");
    const std::string utente = FILE_HOST_NOTI_UTENTE();
    prove::scrivi_file(utente, nome_server() + " " + chiave_server() + "\n");
    prove::esegui_locale("ssh-keygen -q -H -f " + utente + " 2>&1");
    const std::string cifrato = prove::leggi_file(utente);
    ASSERT_EQ(cifrato.rfind("|1|", 0), 0u) << cifrato;

    connetti(prove::fatto_ssh("PASSWORD"));
    ASSERT_TRUE(browser_aperto()) << stato();
    EXPECT_TRUE(prove::dialoghi_chiamati().empty());
    EXPECT_FALSE(fs::exists(FILE_HOST_NOTI()));
    EXPECT_EQ(prove::leggi_file(utente), cifrato);
}

// Una chiave segnata @revoked si rifiuta senza domanda, anche se altrove è nota.
TEST_F(ChiaveHostNelModulo, RevocataRifiutataSenzaDomanda) {
    fs::create_directories(casa.percorso() + "/.ssh");
    prove::scrivi_file(FILE_HOST_NOTI_UTENTE(), "@revoked * " + chiave_server() + "\n");
    fs::create_directories(CARTELLA_CONFIG());
    prove::scrivi_file(FILE_HOST_NOTI(), nome_server() + " " + chiave_server() + "\n");
    connetti("sbagliata");
    EXPECT_EQ(connessioni, 0);
    EXPECT_EQ(stato(),
              "Errore:\nla chiave del server è segnata come revocata (@revoked): connessione "
              "interrotta senza inviare credenziali");
    EXPECT_TRUE(prove::dialoghi_chiamati().empty());
}
