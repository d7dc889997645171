// etichetta: gui
// Il modulo di accesso con widget Tk veri sotto Xvfb, il portachiavi vero in una
// sessione D-Bus privata e il server SSH di prova su loopback. I dialoghi sono
// procedure Tcl sostituite da risposte preparate.
// gtest prima di Tk: le macro di X11 (None, Bool) romperebbero le sue intestazioni.
// clang-format off
#include <gtest/gtest.h>
// clang-format on

#include "sessions/login_frame.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/i18n.h"
#include "browser/browser_frame.h"
#include "remote/prova_sudo.h"
#include "sessions/impostazioni.h"
#include "sessions/portachiavi.h"
#include "sessions/profili.h"
#include "shell/app.h"
#include "supporto/gui.h"
#include "supporto/supporto.h"
#include "tk/tk.h"

using namespace ormeggio;
using namespace std::chrono_literals;

namespace {

// Un ascoltatore TCP su 127.0.0.1 che accetta e non parla mai; conta le connessioni.
class AscoltatoreMuto {
  public:
    // Binds to port 0 on loopback, so the kernel picks a free port, and getsockname reads the
    // chosen port back into porta. Any failure among socket, bind, listen and getsockname throws,
    // so a test never runs against a listener that has no real port.
    AscoltatoreMuto() {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t l = sizeof a;
        if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&a), l) != 0 ||
            ::listen(_fd, 8) != 0 || ::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &l) != 0)
            throw std::runtime_error("ascoltatore muto");
        porta = ntohs(a.sin_port);
        // The background loop polls with a 50 ms timeout so that it rechecks _fine at least that
        // often. Accepted sockets are kept open and are never read or written, so the client gets
        // a TCP connection that never says anything.
        _thread = std::thread([this] {
            while (!_fine) {
                pollfd pf{_fd, POLLIN, 0};
                if (::poll(&pf, 1, 50) > 0) {
                    int c = ::accept(_fd, nullptr, nullptr);
                    if (c >= 0) {
                        _clienti.push_back(c);
                        ++accettate;
                    }
                }
            }
        });
    }
    // _fine must be set before join, or the loop never ends and join blocks forever. The accepted
    // sockets are closed only after join, so _clienti is no longer being changed by the background
    // thread when the destructor walks it.
    ~AscoltatoreMuto() {
        _fine = true;
        _thread.join();
        for (int c : _clienti) ::close(c);
        ::close(_fd);
    }
    // porta is set once by the constructor. accettate is atomic because the test thread reads it
    // while the listener thread increments it.
    int porta = 0;
    std::atomic<int> accettate{0};

  private:
    // _fd is the listening socket, and the constructor's failure check also covers it being
    // negative. _clienti is written only by the background thread until join.
    int _fd = -1;
    std::atomic<bool> _fine{false};
    std::vector<int> _clienti;
    std::thread _thread;
};

// Una porta di loopback su cui nessuno ascolta: la connessione è rifiutata.
int porta_chiusa() {
    // Binding to port 0 gets a free ephemeral port. The socket is closed without ever calling
    // listen, so a later connect to that port on loopback is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), l);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    ::close(fd);
    // sin_port comes back in network byte order, so ntohs turns it into the plain number that the
    // tests put into the port field.
    return ntohs(a.sin_port);
}

// Collects the six arguments the frame passes to its success callback. volte counts the calls, and
// tests treat volte > 0 as a successful connection. The test resets it with `esito = {}` between
// cases.
struct Connesso {
    int volte = 0;
    std::shared_ptr<ssh::Connessione> client;
    std::shared_ptr<ssh::Sftp> sftp;
    std::string percorso_iniziale, percorso_locale_iniziale;
    std::optional<std::string> sudo_password, nome_profilo;
};

// Nomi di profilo di queste prove: le voci del portachiavi vanno tolte alla fine.
const char* const NOMI[] = {
    "Sito login", "alfa login", "Beta login", "gamma login", "Sito login rinominato", "Zeta login"};

// The frame is built on the real Tk root "." with real profile and keyring storage. The storage
// lives under the temporary home given by casa, and the keyring entries are handled by the names
// in NOMI.
class ModuloAccesso : public testing::Test {
  protected:
    // The keyring is cleaned before each test as well as after it. Entries left by an earlier run
    // that was interrupted would otherwise make the carica_password checks fail.
    void SetUp() override {
        prove::prepara_finestra_login();
        _ripulisci_portachiavi();
    }
    // The client is closed first and esito is emptied before the frame is released. The language
    // is put back to Italian because set_language is global and several tests switch to English.
    void TearDown() override {
        if (esito.client) esito.client->chiudi();
        esito = {};
        f.reset();
        _ripulisci_portachiavi();
        set_language("it");
    }

    // Any previous frame is dropped before a new one is made on ".", so tests that call this once
    // per case always start from a fresh form. The callback copies every argument into esito and
    // increments volte.
    void crea_modulo() {
        f.reset();
        f = LoginFrame::crea(
            ".", [this](std::shared_ptr<ssh::Connessione> c, std::shared_ptr<ssh::Sftp> s,
                        const std::string& pi, const std::string& pli,
                        std::optional<std::string> sp, std::optional<std::string> np) {
                ++esito.volte;
                esito.client = std::move(c);
                esito.sftp = std::move(s);
                esito.percorso_iniziale = pi;
                esito.percorso_locale_iniziale = pli;
                esito.sudo_password = std::move(sp);
                esito.nome_profilo = std::move(np);
            },
            prova_sudo);
        // The update call makes Tk compute geometry right away, so later bbox and winfo queries
        // return real coordinates instead of zeros.
        tk::chiama("pack", f->percorso, "-fill", "both", "-expand", 1);
        tk::chiama("update");
    }

    std::string stato() { return tk::chiama(f->label_stato, "cget", "-text"); }
    std::string colore() { return tk::chiama(f->label_stato, "cget", "-foreground"); }
    // `instate !disabled` on a ttk button returns "1" or "0". The frame disables Connect while a
    // connection is being made, so "1" means the form is usable again.
    bool connetti_attivo() { return tk::chiama(f->btn_connetti, "instate", "!disabled") == "1"; }
    // Reads every row of the session listbox, from 0 to end, as a Tcl list split into strings.
    std::vector<std::string> righe() {
        return tk::dividi_lista(tk::chiama(f->lista_sessioni, "get", 0, "end"));
    }

    // Un clic sulla riga, come farebbe l'utente (la selezione poi carica il profilo).
    // I tempi degli eventi decidono se Tk vede un doppio clic: due clic singoli di
    // seguito non devono sembrarlo.
    void clic_riga(int i, bool doppio = false) {
        // see scrolls the row into view, and update lays it out. Without this, bbox returns an
        // empty list for a row that is not visible, and the size-4 assertion fails.
        tk::chiama(f->lista_sessioni, "see", i);
        tk::chiama("update");
        auto bbox = tk::dividi_lista(tk::chiama(f->lista_sessioni, "bbox", i));
        ASSERT_EQ(bbox.size(), 4u);
        // The click lands 5 px right and 3 px down from the row's top-left corner, so it falls
        // inside the row rather than on its edge.
        int x = std::atoi(bbox[0].c_str()) + 5, y = std::atoi(bbox[1].c_str()) + 3;
        // The 10000 ms jump puts each click far past any double-click interval from the previous
        // one. Inside a double click, the presses are 40 ms apart. For example, starting from
        // 1000000 the presses happen at 1010040 and 1010080, and each release comes 10 ms after
        // its press.
        _tempo_eventi += 10000;
        for (int volta = 0; volta < (doppio ? 2 : 1); ++volta) {
            _tempo_eventi += 40;
            tk::chiama("event", "generate", f->lista_sessioni, "<ButtonPress-1>", "-x", x, "-y", y,
                       "-time", _tempo_eventi);
            tk::chiama("event", "generate", f->lista_sessioni, "<ButtonRelease-1>", "-x", x, "-y",
                       y, "-time", _tempo_eventi + 10);
        }
        // The bindings run here, while the events are processed, so a selection has already loaded
        // its profile into the fields when clic_riga returns.
        tk::elabora_eventi();
    }

    // The four values are stored exactly as given. Trimming and validation happen only inside the
    // frame, which lets the tests pass padded or invalid text.
    void compila(const std::string& host, const std::string& porta, const std::string& utente,
                 const std::string& password) {
        f->var_host->set(host);
        f->var_porta->set(porta);
        f->var_utente->set(utente);
        f->var_password->set(password);
    }
    // Fills host, port and user with the facts of the test SSH server, so only the password varies
    // from case to case.
    void compila_server(const std::string& password) {
        compila(prove::fatto_ssh("HOST"), prove::fatto_ssh("PORTA"), prove::fatto_ssh("UTENTE"),
                password);
    }

    // Attende la fine del lavoro di connessione: riuscito o fallito.
    bool attendi_esito(std::chrono::milliseconds limite = 25s) {
        // Waits for the callback to run or for Connect to be enabled again, which happens on
        // failure. On success the button stays disabled, so volte is the only signal of success.
        return tk::attendi_finche([&] { return esito.volte > 0 || connetti_attivo(); }, limite);
    }

    // Returns a null Json when no profile with that name is in the file. Callers check this with
    // is_null or through operator[] on the result.
    Json profilo_nel_file(const std::string& nome) {
        for (const auto& p : carica_profili())
            if (p["nome"] == nome) return p;
        return Json();
    }

    // Removes both the "ssh" and the "sudo" entry for each of the six names in NOMI, which makes
    // twelve calls in all.
    static void _ripulisci_portachiavi() {
        for (const char* n : NOMI)
            for (const char* tipo : {"ssh", "sudo"}) elimina_password(n, tipo);
    }

    prove::CasaTemporanea casa;
    std::shared_ptr<LoginFrame> f;
    Connesso esito;
    // This is static inline, so timestamps keep rising across every fixture instance in the
    // process. Tk compares event times to detect double clicks, so a time that went backwards
    // could be mistaken for a double click.
    static inline long _tempo_eventi = 1000000;
};

}  // namespace

// ---- disposizione ----

TEST_F(ModuloAccesso, TestiInItalianoEInglese) {
    // Widget paths are relative to f->percorso. The English list checks fewer labels than the
    // Italian one.
    struct Caso {
        const char* lingua;
        std::vector<std::pair<std::string, std::string>> testi;  // widget relativo, testo
    };
    const Caso casi[] = {
        {"it",
         {{".sessioni", "Sessioni salvate"},
          {".sessioni.barra.nuovo", "Nuovo"},
          {".sessioni.barra.elimina", "Elimina"},
          {".modulo.corpo.tela.interno.titolo", "Connessione SSH"},
          {".modulo.corpo.tela.interno.accesso", "Dati di accesso"},
          {".modulo.corpo.tela.interno.accesso.l0", "Descrizione"},
          {".modulo.corpo.tela.interno.accesso.l1", "Host"},
          {".modulo.corpo.tela.interno.accesso.l2", "Porta"},
          {".modulo.corpo.tela.interno.accesso.l3", "Utente"},
          {".modulo.corpo.tela.interno.accesso.l4", "Password"},
          {".modulo.corpo.tela.interno.accesso.l5", "Chiave privata (opzionale)"},
          {".modulo.corpo.tela.interno.accesso.sfoglia", "Sfoglia…"},
          {".modulo.corpo.tela.interno.cartelle", "Cartelle iniziali"},
          {".modulo.corpo.tela.interno.cartelle.l0", "Remota"},
          {".modulo.corpo.tela.interno.cartelle.l1", "Locale"},
          {".modulo.corpo.tela.interno.sicurezza", "Sicurezza"},
          {".modulo.corpo.tela.interno.sicurezza.usa_sudo", "Usa sudo per i permessi"},
          {".modulo.corpo.tela.interno.sicurezza.l1", "Password sudo (vuota = usa quella SSH)"},
          {".modulo.corpo.tela.interno.sicurezza.salva_password",
           "Salva password (cifrata nel portachiavi di sistema)"},
          {".modulo.pulsanti.salva", "Salva profilo"},
          {".modulo.pulsanti.connetti", "Connetti"}}},
        {"en",
         {{".sessioni", "Saved sessions"},
          {".sessioni.barra.nuovo", "New"},
          {".sessioni.barra.elimina", "Delete"},
          {".modulo.corpo.tela.interno.titolo", "SSH connection"},
          {".modulo.corpo.tela.interno.accesso", "Login details"},
          {".modulo.corpo.tela.interno.accesso.l0", "Description"},
          {".modulo.corpo.tela.interno.accesso.l3", "Username"},
          {".modulo.corpo.tela.interno.accesso.l5", "Private key (optional)"},
          {".modulo.corpo.tela.interno.accesso.sfoglia", "Browse…"},
          {".modulo.corpo.tela.interno.cartelle", "Initial folders"},
          {".modulo.corpo.tela.interno.cartelle.l0", "Remote"},
          {".modulo.corpo.tela.interno.cartelle.l1", "Local"},
          {".modulo.corpo.tela.interno.sicurezza", "Security"},
          {".modulo.corpo.tela.interno.sicurezza.usa_sudo", "Use sudo for permissions"},
          {".modulo.corpo.tela.interno.sicurezza.l1", "Sudo password (empty = use the SSH one)"},
          {".modulo.corpo.tela.interno.sicurezza.salva_password", "Save password (encrypted in the system keyring)"},
          {".modulo.pulsanti.salva", "Save profile"},
          {".modulo.pulsanti.connetti", "Connect"}}},
    };
    // The form is rebuilt after each set_language call, so every label is made while the new
    // language is active.
    for (const auto& caso : casi) {
        set_language(caso.lingua);
        crea_modulo();
        for (const auto& [widget, testo] : caso.testi)
            EXPECT_EQ(tk::chiama(f->percorso + widget, "cget", "-text"), testo)
                << caso.lingua << " " << widget;
    }
}

// Checks the exact configuration values of the list, the entries and the buttons, plus the default
// values of the form.
TEST_F(ModuloAccesso, WidgetComeDescritti) {
    crea_modulo();
    const std::string& l = f->lista_sessioni;
    EXPECT_EQ(tk::chiama(l, "cget", "-width"), "26");
    EXPECT_EQ(tk::chiama(l, "cget", "-height"), "20");
    EXPECT_EQ(tk::chiama(l, "cget", "-relief"), "flat");
    EXPECT_EQ(tk::chiama(l, "cget", "-highlightthickness"), "1");
    EXPECT_EQ(tk::chiama(l, "cget", "-highlightbackground"), "#c8c8c8");
    EXPECT_EQ(tk::chiama(l, "cget", "-exportselection"), "0");
    EXPECT_EQ(tk::chiama(f->percorso, "cget", "-padding"), "15");
    // The password entry (e4) is masked with "*" and the host entry (e1) is not. The sudo entry is
    // masked too.
    EXPECT_EQ(tk::chiama(f->percorso + ".modulo.corpo.tela.interno.accesso.e4", "cget", "-show"), "*");
    EXPECT_EQ(tk::chiama(f->percorso + ".modulo.corpo.tela.interno.accesso.e1", "cget", "-show"), "");
    EXPECT_EQ(tk::chiama(f->entry_sudo, "cget", "-show"), "*");
    // Even before any message, the status label's foreground is already a dark red hex value, and
    // its text is empty.
    EXPECT_EQ(tk::chiama(f->label_stato, "cget", "-foreground"), "#b3261e");
    EXPECT_EQ(stato(), "");
    for (const auto& b : {f->btn_salva, f->btn_connetti})
        EXPECT_EQ(tk::chiama(b, "cget", "-width"), "16");
    // With no profile loaded the form starts with port "22", remote path "/", and the temporary
    // home as the local path.
    EXPECT_EQ(f->var_porta->get(), "22");
    EXPECT_EQ(f->var_percorso->get(), "/");
    EXPECT_EQ(f->var_percorso_locale->get(), casa.percorso());

    // L'entry di sudo segue la casella, cliccata come farebbe l'utente.
    const std::string casella = f->percorso + ".modulo.corpo.tela.interno.sicurezza.usa_sudo";
    // The sudo entry follows the checkbox. invoke toggles it as a click would: first enabled, then
    // disabled again.
    EXPECT_EQ(tk::chiama(f->entry_sudo, "cget", "-state"), "disabled");
    tk::chiama(casella, "invoke");
    EXPECT_EQ(tk::chiama(f->entry_sudo, "cget", "-state"), "normal");
    tk::chiama(casella, "invoke");
    EXPECT_EQ(tk::chiama(f->entry_sudo, "cget", "-state"), "disabled");
}

// Forty profiles with names over 200 characters, 300-character hosts and 500-character local paths
// put the layout under stress.
TEST_F(ModuloAccesso, LeDueBarreDiPulsantiRestanoAllineate) {
    // Nomi e percorsi lunghissimi non devono spostare né nascondere le barre.
    std::vector<Json> profili;
    for (int i = 0; i < 40; ++i)
        profili.push_back({{"nome", "profilo " + std::to_string(i) + std::string(200, 'x')},
                           {"host", std::string(300, 'h')},
                           {"percorso_locale", "/" + std::string(500, 'p')}});
    salva_profili(profili);
    crea_modulo();
    // Loading row 3 puts the long host and local path into the entries, so the form side also has
    // to hold oversized text.
    clic_riga(3);
    for (const char* geometria : {"1000x640", "1500x850", "1100x700", "1000x900"}) {
        tk::chiama("wm", "geometry", ".", geometria);
        tk::chiama("update");
        // The two button bars must stay at the same screen height, within 2 px, at each of the
        // four window sizes.
        int lista = std::atoi(tk::chiama("winfo", "rooty", f->barra_lista).c_str());
        int modulo = std::atoi(tk::chiama("winfo", "rooty", f->barra_pulsanti).c_str());
        EXPECT_LE(std::abs(lista - modulo), 2) << geometria;
        // Tutti e due i pulsanti del modulo restano dentro la finestra.
        int destra_connetti = std::atoi(tk::chiama("winfo", "rootx", f->btn_connetti).c_str()) +
                              std::atoi(tk::chiama("winfo", "width", f->btn_connetti).c_str());
        int destra_finestra = std::atoi(tk::chiama("winfo", "rootx", ".").c_str()) +
                              std::atoi(tk::chiama("winfo", "width", ".").c_str());
        // The right edge of Connect, found as rootx plus width, must not pass the right edge of
        // the root window, and the button must stay mapped.
        EXPECT_LE(destra_connetti, destra_finestra) << geometria;
        EXPECT_EQ(tk::chiama("winfo", "ismapped", f->btn_connetti), "1") << geometria;
    }
    // Puts back the standard login geometry so later tests do not start with the last size tried
    // here.
    tk::chiama("wm", "geometry", ".", GEOMETRIA_LOGIN);
}

// ---- porta ----

TEST(LeggiPorta, InteriDecimali) {
    // Blank or empty text gives the default 22. Surrounding spaces and a single leading "+" are
    // accepted. Values like -1, 0 and 99999 come back as numbers, because this function does not
    // check the range. Hex, decimals, inner spaces, "+" alone, "++2" and a 20-digit value that
    // overflows long long all give nullopt.
    struct Caso {
        const char* testo;
        std::optional<long long> porta;
    };
    const Caso casi[] = {{"22", 22},
                         {" 2222 ", 2222},
                         {"", 22},
                         {"   ", 22},
                         {"+2222", 2222},
                         {"-1", -1},
                         {"0", 0},
                         {"99999", 99999},
                         {"abc", std::nullopt},
                         {"22abc", std::nullopt},
                         {"2 2", std::nullopt},
                         {"0x16", std::nullopt},
                         {"22.0", std::nullopt},
                         {"+", std::nullopt},
                         {"++2", std::nullopt},
                         {"99999999999999999999", std::nullopt}};
    for (const auto& c : casi) EXPECT_EQ(leggi_porta(c.testo), c.porta) << "'" << c.testo << "'";
}

// ---- salvataggio ----

TEST_F(ModuloAccesso, ValidazioneDelSalvataggioNonScriveNulla) {
    // The name is checked before the port. That is why the case with an empty name and port "abc"
    // gets the description message, not "Porta non valida.".
    struct Caso {
        const char* nome;
        const char* porta;
        const char* messaggio;
    };
    const Caso casi[] = {
        {"", "22", "La descrizione della sessione è obbligatoria per salvarla."},
        {"   ", "22", "La descrizione della sessione è obbligatoria per salvarla."},
        {"Sito login", "abc", "Porta non valida."},
        {"", "abc", "La descrizione della sessione è obbligatoria per salvarla."},
    };
    crea_modulo();
    for (const auto& c : casi) {
        f->var_nome->set(c.nome);
        f->var_porta->set(c.porta);
        f->var_salva_password->set_bool(true);
        f->var_password->set("segreta");
        // Every case fails even with "save password" turned on and a password filled in.
        EXPECT_FALSE(f->_salva_profilo());
        EXPECT_EQ(stato(), c.messaggio);
        EXPECT_EQ(colore(), "red");
    }
    // After all four failures there is still no profile file and no keyring entry, so validation
    // happens before anything is written.
    EXPECT_FALSE(std::filesystem::exists(FILE_PROFILI()));
    EXPECT_FALSE(carica_password("Sito login", "ssh"));
}

// All three cases save under the same name on the same form, so each one overwrites the record and
// keyring entries left by the one before.
TEST_F(ModuloAccesso, SalvaConESenzaPassword) {
    struct Caso {
        bool salva_password;
        bool usa_sudo;
        std::optional<std::string> ssh, sudo;  // attesi nel portachiavi
    };
    // The second case turns sudo off, so the sudo password saved by the first case is removed. The
    // third case does not save passwords, so both keyring entries are removed.
    const Caso casi[] = {
        {true, true, "pw ssh", "pw sudo"},
        {true, false, "pw ssh", std::nullopt},  // la password di sudo di prima sparisce
        {false, true, std::nullopt, std::nullopt},
    };
    crea_modulo();
    for (const auto& c : casi) {
        f->var_nome->set("  Sito login ");
        // The values are padded with spaces. The expected record shows them trimmed, with the port
        // stored as the number 2222.
        compila(" esempio.test ", " 2222 ", " mario ", "pw ssh");
        f->var_chiave->set("");
        // A blank remote path is saved as "/", and an empty local path is saved as the temporary
        // home.
        f->var_percorso->set("  ");
        f->var_percorso_locale->set("");
        f->var_usa_sudo->set_bool(c.usa_sudo);
        f->var_sudo_password->set("pw sudo");
        f->var_salva_password->set_bool(c.salva_password);
        tk::chiama(f->btn_salva, "invoke");
        EXPECT_EQ(stato(), "Profilo \"Sito login\" salvato.");
        EXPECT_EQ(colore(), "green");
        EXPECT_EQ(carica_password("Sito login", "ssh"), c.ssh);
        EXPECT_EQ(carica_password("Sito login", "sudo"), c.sudo);

        // Passwords never appear in the profile file; only the ha_password_salvata flag records
        // that they exist.
        const std::string testo = prove::leggi_file(FILE_PROFILI());
        EXPECT_EQ(testo.find("pw ssh"), std::string::npos);
        EXPECT_EQ(testo.find("pw sudo"), std::string::npos);
        Json atteso = {{"nome", "Sito login"},
                       {"host", "esempio.test"},
                       {"porta", 2222},
                       {"utente", "mario"},
                       {"chiave", ""},
                       {"percorso", "/"},
                       {"percorso_locale", casa.percorso()},
                       {"usa_sudo", c.usa_sudo},
                       {"ha_password_salvata", c.salva_password}};
        // After three saves the file holds exactly one record, which confirms that saving under an
        // existing name replaces the record instead of adding one.
        EXPECT_EQ(Json::parse(testo), Json::array({atteso}));
        EXPECT_EQ(righe(), std::vector<std::string>{"Sito login"});
        // The saved row is selected, at index 0, after every save.
        EXPECT_EQ(tk::chiama(f->lista_sessioni, "curselection"), "0");
    }
}

// With a plain byte comparison the order would be "Beta login", "Zeta login", "alfa login". The
// expected order "alfa", "Beta", "Zeta" shows that sorting ignores case.
TEST_F(ModuloAccesso, RinominaSpostaLePasswordEOrdinaSenzaMaiuscole) {
    salva_profili({{{"nome", "alfa login"}, {"host", "a"}},
                   {{"nome", "Sito login"}, {"host", "s"}, {"ha_password_salvata", true}},
                   {{"nome", "Zeta login"}, {"host", "z"}}});
    salva_password("Sito login", "ssh", "vecchia");
    salva_password("Sito login", "sudo", "vecchia sudo");
    crea_modulo();
    EXPECT_EQ(righe(), (std::vector<std::string>{"alfa login", "Sito login", "Zeta login"}));
    // Clicking row 1 loads "Sito login", and its saved ssh password comes from the keyring into
    // the field.
    clic_riga(1);
    EXPECT_EQ(f->var_password->get(), "vecchia");
    f->var_nome->set("Beta login");
    f->var_usa_sudo->set_bool(true);
    tk::chiama(f->btn_salva, "invoke");

    EXPECT_EQ(stato(), "Profilo \"Beta login\" salvato.");
    EXPECT_EQ(righe(), (std::vector<std::string>{"alfa login", "Beta login", "Zeta login"}));
    // After the rename the selection follows the profile to its new position, which is still index
    // 1.
    EXPECT_EQ(tk::chiama(f->lista_sessioni, "curselection"), "1");
    // Both keyring entries moved to the new name, and none are left under the old one.
    EXPECT_EQ(carica_password("Beta login", "ssh"), "vecchia");
    EXPECT_EQ(carica_password("Beta login", "sudo"), "vecchia sudo");
    EXPECT_FALSE(carica_password("Sito login", "ssh"));
    EXPECT_FALSE(carica_password("Sito login", "sudo"));
    std::vector<std::string> nel_file;
    for (const auto& p : carica_profili()) nel_file.push_back(p["nome"]);
    EXPECT_EQ(nel_file, (std::vector<std::string>{"alfa login", "Beta login", "Zeta login"}));
    // The host "s" is kept, because the fields still hold the loaded profile; only the name
    // changed.
    EXPECT_EQ(profilo_nel_file("Beta login")["host"], "s");
}

// Il file delle sessioni non si scrive (qui è una cartella): messaggio in rosso,
// nessuna password nel portachiavi per un nome che il file non ha, quelle già
// salvate restano (anche chiedendo di eliminare il profilo), nessuna connessione.
TEST_F(ModuloAccesso, FileDelleSessioniNonScrivibile) {
    // pulsante is a pointer to a LoginFrame member holding a button path, so each case presses a
    // different button on the same setup.
    struct Caso {
        const char* descrizione;
        const char* lingua;
        bool carica_e_rinomina;  // altrimenti un modulo nuovo
        const char* nome;
        std::string LoginFrame::*pulsante;
        const char* prefisso;
    };
    const Caso casi[] = {
        {"Connetti da un modulo nuovo", "it", false, "Zeta login", &LoginFrame::btn_connetti,
         "Impossibile salvare le sessioni:\n"},
        {"Salva di una rinomina", "en", true, "Beta login", &LoginFrame::btn_salva,
         "Could not save the sessions:\n"},
        {"Elimina", "it", true, "Zeta login", &LoginFrame::btn_elimina,
         "Impossibile salvare le sessioni:\n"},
    };
    for (const auto& c : casi) {
        set_language(c.lingua);
        std::filesystem::remove_all(FILE_PROFILI());
        salva_profili({{{"nome", "Sito login"},
                        {"host", "s"},
                        {"usa_sudo", true},
                        {"ha_password_salvata", true}}});
        salva_password("Sito login", "ssh", "vecchia");
        salva_password("Sito login", "sudo", "vecchia sudo");
        crea_modulo();
        if (c.carica_e_rinomina) clic_riga(0);
        // The profile file is replaced by a directory only after the form has loaded it. The next
        // write of the file then fails with EISDIR.
        std::filesystem::remove(FILE_PROFILI());
        std::filesystem::create_directory(FILE_PROFILI());

        f->var_nome->set(c.nome);
        compila_server(prove::fatto_ssh("PASSWORD"));
        f->var_usa_sudo->set_bool(true);
        f->var_sudo_password->set("nuova sudo");
        f->var_salva_password->set_bool(true);
        const auto nome_prima = f->nome_profilo_corrente;
        // Delete asks for confirmation first, so a "yes" is prepared in advance for that case.
        if (c.pulsante == &LoginFrame::btn_elimina) prove::risposte_dialoghi({"yes"});
        // `(*f).*c.pulsante` picks the widget path of the chosen button. The error must be shown
        // in the form and must not escape as an exception.
        EXPECT_NO_THROW(tk::chiama((*f).*c.pulsante, "invoke")) << c.descrizione;
        tk::elabora_eventi();

        // The status starts with the localized prefix and contains the system text for EISDIR, so
        // the cause is shown to the user.
        EXPECT_EQ(stato().rfind(c.prefisso, 0), 0u) << c.descrizione << ": " << stato();
        EXPECT_NE(stato().find(std::strerror(EISDIR)), std::string::npos)
            << c.descrizione << ": " << stato();
        EXPECT_EQ(colore(), "red") << c.descrizione;
        EXPECT_TRUE(connetti_attivo()) << c.descrizione;
        EXPECT_EQ(esito.volte, 0) << c.descrizione;
        // Nothing is written to the keyring under the new name, and the passwords of "Sito login"
        // stay as they were.
        EXPECT_FALSE(carica_password(c.nome, "ssh")) << c.descrizione;
        EXPECT_FALSE(carica_password(c.nome, "sudo")) << c.descrizione;
        EXPECT_EQ(carica_password("Sito login", "ssh"), "vecchia") << c.descrizione;
        EXPECT_EQ(carica_password("Sito login", "sudo"), "vecchia sudo") << c.descrizione;
        EXPECT_EQ(righe(), std::vector<std::string>{"Sito login"}) << c.descrizione;
        // The form still refers to the same profile as before the press, so a failed save does not
        // switch the current profile.
        EXPECT_EQ(f->nome_profilo_corrente, nome_prima) << c.descrizione;
        // In every case volte is expected to stay 0, so esito is emptied to start the next case
        // clean.
        if (esito.client) esito.client->chiudi();
        esito = {};
    }
}

// ---- eliminazione ----

TEST_F(ModuloAccesso, EliminaChiedeConfermaERipulisce) {
    // Two profiles, and a saved ssh password for the second one only.
    salva_profili({{{"nome", "alfa login"}, {"host", "a"}},
                   {{"nome", "Sito login"}, {"host", "s"}, {"ha_password_salvata", true}}});
    salva_password("Sito login", "ssh", "pw");
    crea_modulo();

    // Nulla selezionato: solo l'avviso.
    prove::risposte_dialoghi({"ok"});
    // With no selection, pressing Delete shows only a notice and deletes nothing.
    tk::chiama(f->btn_elimina, "invoke");
    // Each replaced dialog is recorded as its command followed by -option=value pairs, which is
    // why the expected strings are compared whole.
    EXPECT_EQ(prove::dialoghi_chiamati(),
              std::vector<std::string>{"tk_messageBox -title=Nessuna selezione "
                                       "-message=Seleziona un profilo da eliminare."});
    EXPECT_EQ(carica_profili().size(), 2u);

    // Risposta no: nulla cambia.
    clic_riga(1);
    // Two answers are queued: "no" for this press and "yes" for the next one.
    prove::risposte_dialoghi({"no", "yes"});
    tk::chiama(f->btn_elimina, "invoke");
    EXPECT_EQ(prove::dialoghi_chiamati().back(),
              "tk_messageBox -title=Conferma -message=Eliminare il profilo \"Sito login\"?");
    EXPECT_EQ(carica_profili().size(), 2u);
    EXPECT_EQ(righe().size(), 2u);
    EXPECT_EQ(carica_password("Sito login", "ssh"), "pw");
    // Answering "no" keeps the profile loaded in the form.
    EXPECT_EQ(f->var_host->get(), "s");

    // Risposta sì: via il record e le password; il modulo torna nuovo.
    tk::chiama(f->btn_elimina, "invoke");
    // Three dialogs in total: the notice and two confirmations.
    EXPECT_EQ(prove::dialoghi_chiamati().size(), 3u);
    EXPECT_EQ(righe(), std::vector<std::string>{"alfa login"});
    EXPECT_EQ(carica_profili().size(), 1u);
    EXPECT_FALSE(carica_password("Sito login", "ssh"));
    // After the deletion the form is empty, has no current profile and has no selection in the
    // list.
    EXPECT_EQ(f->var_host->get(), "");
    EXPECT_EQ(f->var_nome->get(), "");
    EXPECT_FALSE(f->nome_profilo_corrente);
    EXPECT_EQ(tk::chiama(f->lista_sessioni, "curselection"), "");
}

// ---- scelta di chiave e cartella ----

TEST_F(ModuloAccesso, SfogliaChiaveECartellaLocale) {
    // The answers are queued in order: a file path, then cancel, then a folder, then cancel again.
    // An empty answer means the dialog was cancelled.
    crea_modulo();
    // Cartella iniziale del dialogo delle cartelle: quella del campo, o la predefinita.
    auto ultima_cartella_iniziale = [] {
        auto chiamate = tk::dividi_lista(tk::chiama("set", "::prove::chiamate"));
        auto argomenti = tk::dividi_lista(tk::dividi_lista(chiamate.back()).at(1));
        for (size_t i = 0; i + 1 < argomenti.size(); i += 2)
            if (argomenti[i] == "-initialdir") return argomenti[i + 1];
        return std::string("?");
    };
    prove::risposte_dialoghi({"/chiavi/id_prova", "", "/srv/sito", ""});
    tk::chiama(f->btn_sfoglia_chiave, "invoke");
    EXPECT_EQ(f->var_chiave->get(), "/chiavi/id_prova");
    // Cancelling leaves the key field as it was instead of clearing it.
    tk::chiama(f->btn_sfoglia_chiave, "invoke");  // annullato
    EXPECT_EQ(f->var_chiave->get(), "/chiavi/id_prova");

    // With an empty local field the folder dialog starts from the temporary home.
    f->var_percorso_locale->set("");
    tk::chiama(f->btn_sfoglia_locale, "invoke");
    EXPECT_EQ(ultima_cartella_iniziale(), casa.percorso());
    EXPECT_EQ(f->var_percorso_locale->get(), "/srv/sito");
    tk::chiama(f->btn_sfoglia_locale, "invoke");  // annullato
    // The next time, the folder dialog starts from the folder chosen before, because that folder
    // is now in the field.
    EXPECT_EQ(ultima_cartella_iniziale(), "/srv/sito");
    EXPECT_EQ(f->var_percorso_locale->get(), "/srv/sito");

    auto d = prove::dialoghi_chiamati();
    // Four dialogs in total; the entries at index 1 and 3 are the cancelled repeats.
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[0], "tk_getOpenFile -title=Seleziona chiave privata");
    EXPECT_EQ(d[2], "tk_chooseDirectory -title=Seleziona cartella locale iniziale");
}

// ---- caricamento ----

TEST_F(ModuloAccesso, CaricaUnFileScrittoAMano) {
    // /var/www becomes the default remote path, used when a profile has no usable remote path.
    imposta_percorso_remoto_predefinito("/var/www");
    // The file mixes wrong types on purpose. A string entry and an object without "nome" are
    // skipped, so only 3 of its 5 entries become rows.
    prove::scrivi_file(casa.percorso() + "/.config/approdo/profili.json",
                       R"([
          {"nome": "alfa login", "host": 42, "porta": "2200", "utente": null, "usa_sudo": "sì",
           "percorso": "", "percorso_locale": ""},
          "non un oggetto",
          {"host": "senza nome"},
          {"nome": "Beta login", "porta": 2222, "percorso": ["x"], "ha_password_salvata": 1},
          {"nome": "gamma login", "host": "g.test", "porta": 22, "utente": "u", "chiave": "/k",
           "percorso": "/srv", "percorso_locale": "/tmp", "usa_sudo": true}
        ])");
    crea_modulo();
    EXPECT_EQ(righe(), (std::vector<std::string>{"alfa login", "Beta login", "gamma login"}));

    struct Caso {
        int riga;
        std::string host, porta, utente, chiave, percorso, locale;
        bool sudo;
    };
    const Caso casi[] = {
        {0, "", "2200", "", "", "", casa.percorso(), false},
        {1, "", "2222", "", "", "/var/www", casa.percorso(), false},
        {2, "g.test", "22", "u", "/k", "/srv", "/tmp", true},
    };
    for (const auto& c : casi) {
        clic_riga(c.riga);
        EXPECT_EQ(f->var_host->get(), c.host) << c.riga;
        EXPECT_EQ(f->var_porta->get(), c.porta) << c.riga;
        EXPECT_EQ(f->var_utente->get(), c.utente) << c.riga;
        EXPECT_EQ(f->var_chiave->get(), c.chiave) << c.riga;
        EXPECT_EQ(f->var_percorso->get(), c.percorso) << c.riga;
        EXPECT_EQ(f->var_percorso_locale->get(), c.locale) << c.riga;
        EXPECT_EQ(f->var_usa_sudo->get_bool(), c.sudo) << c.riga;
        EXPECT_EQ(tk::chiama(f->entry_sudo, "cget", "-state"), c.sudo ? "normal" : "disabled");
        EXPECT_FALSE(f->var_salva_password->get_bool()) << c.riga;
    }

    // "Nuovo" svuota il modulo e rimette i valori predefiniti, stato invariato.
    f->_mostra_stato("qualcosa", "green");
    tk::chiama(f->btn_nuovo, "invoke");
    EXPECT_FALSE(f->nome_profilo_corrente);
    EXPECT_EQ(f->var_host->get(), "");
    EXPECT_EQ(f->var_porta->get(), "22");
    // "New" puts back the default remote path, /var/www here, not "/".
    EXPECT_EQ(f->var_percorso->get(), "/var/www");
    EXPECT_EQ(f->var_percorso_locale->get(), casa.percorso());
    EXPECT_EQ(tk::chiama(f->entry_sudo, "cget", "-state"), "disabled");
    EXPECT_EQ(tk::chiama(f->lista_sessioni, "curselection"), "");
    EXPECT_EQ(stato(), "qualcosa");
}

TEST_F(ModuloAccesso, PortachiaviIrraggiungibileAlCaricamentoEPoiConnetti) {
    salva_profili({{{"nome", "Sito login"},
                    {"host", "127.0.0.1"},
                    {"porta", 22},
                    {"utente", "u"},
                    {"usa_sudo", true},
                    {"ha_password_salvata", true}}});
    salva_password("Sito login", "ssh", "pw");
    salva_password("Sito login", "sudo", "pw sudo");
    crea_modulo();

    // Raggiungibile: le password arrivano nei campi e la riga di stato si svuota.
    f->_mostra_stato("vecchio messaggio", "green");
    clic_riga(0);
    EXPECT_EQ(f->var_password->get(), "pw");
    EXPECT_EQ(f->var_sudo_password->get(), "pw sudo");
    EXPECT_EQ(stato(), "");

    // The bus address and runtime directory are kept and then removed from the environment, so the
    // next keyring access cannot reach the keyring.
    std::string bus =
        std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
    std::string runtime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("XDG_RUNTIME_DIR");
    // "New" first, so the click really loads the profile again instead of leaving the fields that
    // are already filled.
    tk::chiama(f->btn_nuovo, "invoke");
    clic_riga(0);
    EXPECT_EQ(f->var_password->get(), "");
    EXPECT_EQ(f->var_sudo_password->get(), "");
    EXPECT_EQ(
        stato().rfind("Portachiavi di sistema non raggiungibile, password non recuperata: ", 0), 0u)
        << stato();
    // The prefix alone is 67 characters, so more than 70 means the message carries at least 4
    // characters of reason after it.
    EXPECT_GT(stato().size(), 70u);
    EXPECT_EQ(colore(), "red");

    // The profile says a password is saved but the field is empty, so Connect refuses at once and
    // stays usable.
    tk::chiama(f->btn_connetti, "invoke");
    EXPECT_EQ(stato(),
              "La password dovrebbe essere salvata ma non è stata recuperata dal portachiavi. "
              "Reinseriscila e riprova.");
    EXPECT_TRUE(connetti_attivo());

    // Salvare senza portachiavi, anche rinominando: messaggio, e il file resta
    // com'era, con il profilo che ha ancora le sue password.
    const std::string prima = prove::leggi_file(FILE_PROFILI());
    f->var_password->set("nuova");
    f->var_host->set("altro.test");
    f->var_nome->set("Beta login");
    // Saving needs the keyring whenever "save password" is on. It fails before the file is
    // written, and the rename does not take place.
    EXPECT_FALSE(f->_salva_profilo());
    EXPECT_EQ(stato().rfind("Portachiavi di sistema non disponibile:\n", 0), 0u) << stato();
    EXPECT_EQ(prove::leggi_file(FILE_PROFILI()), prima);
    EXPECT_EQ(righe(), std::vector<std::string>{"Sito login"});
    EXPECT_EQ(f->nome_profilo_corrente, "Sito login");

    // Each variable is restored only if it was set before. Restoring them also proves the stored
    // passwords survived.
    if (!bus.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    if (!runtime.empty()) ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    EXPECT_EQ(carica_password("Sito login", "ssh"), "pw");
}

// ---- connessione: validazione ----

TEST_F(ModuloAccesso, ValidazioneDellaConnessione) {
    // Host and user are checked before the port, and a blank user counts as missing.
    struct Caso {
        const char* host;
        const char* porta;
        const char* utente;
        const char* messaggio;
    };
    const Caso casi[] = {
        {"", "22", "u", "Host e utente sono obbligatori."},
        {"h", "22", "  ", "Host e utente sono obbligatori."},
        {"h", "abc", "u", "Porta non valida."},
        {"h", "2 2", "u", "Porta non valida."},
    };
    crea_modulo();
    for (const auto& c : casi) {
        compila(c.host, c.porta, c.utente, "pw");
        tk::chiama(f->btn_connetti, "invoke");
        EXPECT_EQ(stato(), c.messaggio) << c.porta;
        EXPECT_EQ(colore(), "red");
        EXPECT_TRUE(connetti_attivo());
    }
    // Pending events are processed so that a connection started in the background would have had
    // time to call back; volte must still be 0.
    tk::elabora_eventi();
    EXPECT_EQ(esito.volte, 0);
}

// ---- connessione: server vero ----

TEST_F(ModuloAccesso, ConnessioneConPasswordESudo) {
    // /srv is the default remote path, and every case leaves the remote field empty so that /srv
    // is expected.
    imposta_percorso_remoto_predefinito("/srv");
    // An empty sudo password falls back to the SSH password. A missing local folder falls back to
    // the home. With sudo off no sudo password is passed, whatever the field holds.
    struct Caso {
        bool usa_sudo;
        const char* sudo_password;  // "PASSWORD" = la password SSH scritta anche qui
        std::optional<std::string> sudo_atteso;  // "PASSWORD" = la password SSH
        std::string locale;
        std::string locale_atteso;  // "CASA" = la cartella predefinita
    };
    const std::string esistente = prove::cartella_temporanea("locale");
    const Caso casi[] = {
        {true, "", "PASSWORD", esistente, esistente},
        {true, "PASSWORD", "PASSWORD", "/non/esiste/affatto", "CASA"},
        {false, "altra", std::nullopt, "", "CASA"},
    };
    for (const auto& c : casi) {
        crea_modulo();
        compila_server(prove::fatto_ssh("PASSWORD"));
        // The port is padded with spaces, which the connection accepts just as saving does.
        f->var_porta->set(" " + prove::fatto_ssh("PORTA") + " ");
        f->var_percorso->set("");
        f->var_percorso_locale->set(c.locale);
        f->var_usa_sudo->set_bool(c.usa_sudo);
        f->var_sudo_password->set(std::string(c.sudo_password) == "PASSWORD"
                                      ? prove::fatto_ssh("PASSWORD")
                                      : std::string(c.sudo_password));
        tk::chiama(f->btn_connetti, "invoke");
        // The status and disabled state are set at once by invoke, before the background work
        // finishes.
        EXPECT_EQ(stato(), "Connessione in corso…");
        EXPECT_EQ(colore(), "black");
        EXPECT_FALSE(connetti_attivo());
        ASSERT_TRUE(attendi_esito());
        ASSERT_EQ(esito.volte, 1) << stato();
        ASSERT_TRUE(esito.client && esito.sftp);
        EXPECT_EQ(esito.sftp->normalizza("."), prove::fatto_ssh("CASA"));
        EXPECT_EQ(esito.percorso_iniziale, "/srv");
        EXPECT_EQ(esito.percorso_locale_iniziale,
                  c.locale_atteso == "CASA" ? casa.percorso() : c.locale_atteso);
        if (c.sudo_atteso == "PASSWORD")
            EXPECT_EQ(esito.sudo_password, prove::fatto_ssh("PASSWORD"));
        else
            EXPECT_EQ(esito.sudo_password, c.sudo_atteso);
        // No profile name is passed, because this form was never saved.
        EXPECT_FALSE(esito.nome_profilo);
        // Il modulo resta "in connessione" finché la finestra non lo riabilita.
        EXPECT_FALSE(connetti_attivo());
        esito.client->chiudi();
        esito = {};
    }
    std::filesystem::remove_all(esistente);
}

// Una password di sudo che il server rifiuta si scopre subito: riga rossa, nessun browser.
TEST_F(ModuloAccesso, PasswordDiSudoRifiutataNonApreIlBrowser) {
    // Each language runs on a new form and checks the exact text of the localized message.
    for (const char* lingua : {"it", "en"}) {
        set_language(lingua);
        crea_modulo();
        compila_server(prove::fatto_ssh("PASSWORD"));
        f->var_usa_sudo->set_bool(true);
        f->var_sudo_password->set("non-questa-42");
        tk::chiama(f->btn_connetti, "invoke");
        ASSERT_TRUE(attendi_esito());
        EXPECT_EQ(esito.volte, 0) << stato();
        EXPECT_EQ(colore(), "red");
        EXPECT_EQ(stato(), std::string(lingua) == "it"
                               ? "Errore:\nla password di sudo non è stata accettata dal server"
                               : "Error:\nthe server did not accept the sudo password");
        EXPECT_TRUE(connetti_attivo());
    }
}

TEST_F(ModuloAccesso, ChiaveEPassphraseOppureNessunaCredenziale) {
    const std::string non_chiave = prove::cartella_temporanea("chiave") + "/id_finta";
    prove::scrivi_file(non_chiave, "questa non è una chiave privata\n");
    struct Caso {
        const char* descrizione;
        std::string chiave;
        std::string password;
        bool riesce;
        // The default empty string is always found, so the check only matters for cases that set
        // menziona.
        const char* menziona = "";  // nel testo dello stato, maiuscole o minuscole
    };
    const Caso casi[] = {
        {"chiave cifrata e passphrase", prove::fatto_ssh("CHIAVE_ED25519_PASSPHRASE"),
         prove::fatto_ssh("PASSPHRASE"), true},
        {"chiave senza passphrase", prove::fatto_ssh("CHIAVE_ED25519"), "", true},
        // La password di accesso nel campo vale solo come passphrase: qui è sbagliata.
        {"chiave cifrata e password di accesso", prove::fatto_ssh("CHIAVE_ED25519_PASSPHRASE"),
         prove::fatto_ssh("PASSWORD"), false, "passphrase"},
        // RSA nel formato di OpenSSH, quello che ssh-keygen scrive da sé.
        {"chiave RSA di ssh-keygen, passphrase sbagliata",
         prove::fatto_ssh("CHIAVI_TABELLA") + "/rsa_openssh_frase", "non questa", false,
         "passphrase"},
        {"file che non è una chiave", non_chiave, prove::fatto_ssh("PASSWORD"), false},
        {"né chiave né password", "", "", false},
        {"password sbagliata", "", "sbagliata", false},
    };
    for (const auto& c : casi) {
        crea_modulo();
        compila_server(c.password);
        // The key path is padded with spaces, which is expected to be trimmed before use.
        f->var_chiave->set(" " + c.chiave + " ");
        tk::chiama(f->btn_connetti, "invoke");
        ASSERT_TRUE(attendi_esito()) << c.descrizione;
        EXPECT_EQ(esito.volte, c.riesce ? 1 : 0) << c.descrizione << ": " << stato();
        if (c.riesce) {
            ASSERT_TRUE(esito.client && esito.client->aperta()) << c.descrizione;
            esito.client->chiudi();
        } else {
            // "Errore:", a capo, e il testo della libreria, in rosso; "Connetti" di nuovo usabile.
            EXPECT_EQ(stato().rfind("Errore:\n", 0), 0u) << c.descrizione << ": " << stato();
            // "Errore:\n" is 8 bytes, so the status must carry more than 3 characters of library
            // text after it.
            EXPECT_GT(stato().size(), std::string("Errore:\n").size() + 3) << c.descrizione;
            EXPECT_EQ(colore(), "red") << c.descrizione;
            EXPECT_TRUE(connetti_attivo()) << c.descrizione;
            // The status is lowercased before the search so that "passphrase" also matches text
            // written as "Passphrase".
            std::string minuscolo = stato();
            for (auto& ch : minuscolo)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            EXPECT_NE(minuscolo.find(c.menziona), std::string::npos)
                << c.descrizione << ": " << stato();
        }
        // Prints each case's final status to the test log, whether the case connected or failed.
        std::printf("[ %s ] %s\n", c.descrizione, stato().c_str());
        esito = {};
    }
    std::filesystem::remove_all(std::filesystem::path(non_chiave).parent_path());
}

// A port with no listener fails quickly, which is why the wait here is 5 s instead of 25 s.
TEST_F(ModuloAccesso, PortaCheRifiutaInInglese) {
    set_language("en");
    crea_modulo();
    compila("127.0.0.1", std::to_string(porta_chiusa()), "u", "pw");
    tk::chiama(f->btn_connetti, "invoke");
    EXPECT_EQ(stato(), "Connecting…");
    ASSERT_TRUE(attendi_esito(5s));
    EXPECT_EQ(esito.volte, 0);
    EXPECT_EQ(stato().rfind("Error:\n", 0), 0u) << stato();
    EXPECT_NE(stato().find("refused"), std::string::npos) << stato();
    EXPECT_TRUE(connetti_attivo());
}

// The silent listener accepts the TCP connection but never sends anything, so the connection can
// only end by a timeout.
TEST_F(ModuloAccesso, IndirizzoMutoEntro15SecondiConFinestraViva) {
    AscoltatoreMuto muto;
    salva_profili(
        {{{"nome", "Sito login"}, {"host", "127.0.0.1"}, {"porta", muto.porta}, {"utente", "u"}}});
    crea_modulo();
    clic_riga(0);
    f->var_password->set("pw");

    // Un timer Tcl che deve continuare a scattare mentre il lavoro aspetta.
    tk::script(
        "set ::battiti 0; proc battito {} { incr ::battiti; set ::prossimo [after 100 battito] }; "
        "battito");
    auto inizio = std::chrono::steady_clock::now();
    tk::chiama(f->btn_connetti, "invoke");
    // Wait until the TCP connection has been accepted before the double click, so the click really
    // falls during a connection in progress.
    ASSERT_TRUE(tk::attendi_finche([&] { return muto.accettate.load() == 1; }, 5s));

    // Un doppio clic mentre la connessione è in corso non avvia nulla.
    clic_riga(0, true);
    // The predicate is never true, so this just processes events for 1.5 s. A second connection
    // started by the double click would show up as a second accept.
    tk::attendi_finche([] { return false; }, 1500ms);
    EXPECT_EQ(muto.accettate.load(), 1);
    EXPECT_EQ(stato(), "Connessione in corso…");

    ASSERT_TRUE(attendi_esito(25s));
    std::chrono::duration<double> durata = std::chrono::steady_clock::now() - inizio;
    tk::script("after cancel $::prossimo");
    int battiti = std::atoi(tk::script("set ::battiti").c_str());
    EXPECT_EQ(esito.volte, 0);
    EXPECT_EQ(stato().rfind("Errore:\n", 0), 0u) << stato();
    // The timeout must fall between 14 and 17 s.
    EXPECT_LE(durata.count(), 17.0);
    EXPECT_GE(durata.count(), 14.0);
    // Circa un battito ogni 100 ms per tutta l'attesa.
    EXPECT_GE(battiti, static_cast<int>(durata.count() * 10 * 0.7)) << battiti;
    EXPECT_TRUE(connetti_attivo());
    EXPECT_EQ(muto.accettate.load(), 1);
}

// The two profiles share host and user but differ in port, 1 against the real port.
TEST_F(ModuloAccesso, AdottaIlProfiloConStessoHostUtenteEPorta) {
    salva_profili({{{"nome", "alfa login"},
                    {"host", prove::fatto_ssh("HOST")},
                    {"porta", 1},
                    {"utente", prove::fatto_ssh("UTENTE")}},
                   {{"nome", "Sito login"},
                    {"host", prove::fatto_ssh("HOST")},
                    {"porta", std::stoi(prove::fatto_ssh("PORTA"))},
                    {"utente", prove::fatto_ssh("UTENTE")}}});
    crea_modulo();
    // Modulo nuovo, "Salva password" acceso con un'altra descrizione: una sessione
    // nuova accanto a quella adottata, che resta com'era.
    compila_server(prove::fatto_ssh("PASSWORD"));
    f->var_nome->set("Zeta login");
    f->var_salva_password->set_bool(true);
    tk::chiama(f->btn_connetti, "invoke");
    ASSERT_TRUE(attendi_esito());
    ASSERT_EQ(esito.volte, 1) << stato();
    EXPECT_EQ(esito.nome_profilo, "Zeta login");
    EXPECT_EQ(righe(), (std::vector<std::string>{"alfa login", "Sito login", "Zeta login"}));
    EXPECT_EQ(carica_password("Zeta login", "ssh"), prove::fatto_ssh("PASSWORD"));
    // The new session "Zeta login" is added next to "Sito login", which stays in the file.
    EXPECT_FALSE(profilo_nel_file("Sito login").is_null());
}

// Se la finestra non accetta la connessione, il modulo torna usabile e la chiude.
TEST_F(ModuloAccesso, ConnessioneRifiutataDallaFinestra) {
    // The callback keeps the connection it receives and then throws, to stand for a window that
    // fails to build its browser.
    std::shared_ptr<ssh::Connessione> ricevuta;
    f = LoginFrame::crea(".", [&](std::shared_ptr<ssh::Connessione> c, auto&&...) {
        ricevuta = c;
        throw std::runtime_error("browser non costruito");
    }, prova_sudo);
    tk::chiama("pack", f->percorso, "-fill", "both", "-expand", 1);
    compila_server(prove::fatto_ssh("PASSWORD"));
    tk::chiama(f->btn_connetti, "invoke");
    ASSERT_TRUE(tk::attendi_finche([&] { return connetti_attivo(); }, 25s));
    // The exception text is shown after the "Errore:\n" prefix.
    EXPECT_EQ(stato(), "Errore:\nbrowser non costruito");
    ASSERT_TRUE(ricevuta);
    // The connection handed to the callback is closed after the failure.
    EXPECT_FALSE(ricevuta->aperta());
}

// Il percorso di un utente nuovo: salva con la password, connette, disconnette,
// riavvia il programma, sceglie la sessione e connette senza scrivere nulla.
TEST_F(ModuloAccesso, AppConnetteDisconnetteERiconnetteDaSessioneSalvata) {
    // Builds the whole application, whose login form is the frame under test.
    auto app = App::crea();
    f = app->frame_login;
    tk::chiama("update");
    f->var_nome->set("Sito login");
    compila_server(prove::fatto_ssh("PASSWORD"));
    f->var_salva_password->set_bool(true);
    tk::chiama(f->btn_salva, "invoke");
    tk::chiama(f->btn_connetti, "invoke");
    ASSERT_TRUE(tk::attendi_finche(
        [&] { return app->frame_browser != nullptr || connetti_attivo(); }, 25s));
    ASSERT_TRUE(app->frame_browser) << stato();
    tk::chiama("update");
    int larga = 0, alta = 0;
    // After connecting, the window is at least 1500 wide and exactly 850 tall, and the login form
    // is hidden.
    ASSERT_EQ(std::sscanf(tk::chiama("wm", "geometry", ".").c_str(), "%dx%d", &larga, &alta), 2);
    EXPECT_GE(larga, 1500);
    EXPECT_EQ(alta, 850);
    EXPECT_EQ(tk::chiama("winfo", "ismapped", f->percorso), "0");
    EXPECT_EQ(app->frame_browser->nome_profilo, "Sito login");
    auto client = app->client;
    ASSERT_TRUE(client && client->aperta());

    // Disconnecting closes the client, removes the browser and shows the login form again, which
    // is still filled in.
    tk::chiama(app->frame_browser->btn_disconnetti, "invoke");
    tk::chiama("update");
    EXPECT_FALSE(app->frame_browser);
    EXPECT_FALSE(app->client);
    EXPECT_FALSE(client->aperta());
    EXPECT_TRUE(connetti_attivo());
    EXPECT_EQ(tk::chiama("winfo", "ismapped", f->percorso), "1");
    EXPECT_EQ(f->var_password->get(), prove::fatto_ssh("PASSWORD"));  // il modulo è come prima
    f.reset();
    app.reset();

    // "Riavvio": un modulo nuovo legge il file e il portachiavi; doppio clic.
    prove::prepara_tk();
    tk::chiama("wm", "geometry", ".", GEOMETRIA_LOGIN);
    crea_modulo();
    ASSERT_EQ(righe(), std::vector<std::string>{"Sito login"});
    // A double click on the saved session connects without typing anything.
    clic_riga(0, true);
    ASSERT_TRUE(attendi_esito());
    ASSERT_EQ(esito.volte, 1) << stato();
    EXPECT_EQ(esito.nome_profilo, "Sito login");
    EXPECT_TRUE(esito.client->aperta());
}

// Con "Salva password" la password va nel portachiavi solo dopo un accesso
// riuscito: una sbagliata non sostituisce quella buona. Una descrizione cambiata
// di una sessione caricata si salva come sessione nuova, e la vecchia resta.
TEST_F(ModuloAccesso, PasswordSalvataSoloDopoLAccessoERinominaComeNuova) {
    // The profile is marked as having a saved password, and the keyring holds the right password
    // for it.
    salva_profili({{{"nome", "Sito login"},
                    {"host", prove::fatto_ssh("HOST")},
                    {"porta", std::stoi(prove::fatto_ssh("PORTA"))},
                    {"utente", prove::fatto_ssh("UTENTE")},
                    {"ha_password_salvata", true}}});
    salva_password("Sito login", "ssh", prove::fatto_ssh("PASSWORD"));
    crea_modulo();
    clic_riga(0);
    ASSERT_EQ(f->var_password->get(), prove::fatto_ssh("PASSWORD"));
    // A wrong password fails, and the keyring still holds the good one.
    f->var_password->set("sbagliata");
    tk::chiama(f->btn_connetti, "invoke");
    ASSERT_TRUE(tk::attendi_finche([&] { return connetti_attivo(); }, 25s));
    EXPECT_EQ(esito.volte, 0);
    EXPECT_EQ(carica_password("Sito login", "ssh"), prove::fatto_ssh("PASSWORD"));

    // Changing the name of the loaded session and connecting saves a new session, with its own
    // keyring entry.
    f->var_nome->set("Sito nuovo");
    f->var_password->set(prove::fatto_ssh("PASSWORD"));
    tk::chiama(f->btn_connetti, "invoke");
    ASSERT_TRUE(attendi_esito());
    ASSERT_EQ(esito.volte, 1) << stato();
    EXPECT_EQ(righe(), (std::vector<std::string>{"Sito login", "Sito nuovo"}));
    EXPECT_EQ(carica_password("Sito nuovo", "ssh"), prove::fatto_ssh("PASSWORD"));
    EXPECT_EQ(carica_password("Sito login", "ssh"), prove::fatto_ssh("PASSWORD"));
    EXPECT_EQ(profilo_nel_file("Sito login")["host"], prove::fatto_ssh("HOST"));
    esito.client->chiudi();
}

// La tastiera sola: il fuoco sul primo campo vuoto, Invio connette da un campo e
// da una sessione salvata dell'elenco.
TEST_F(ModuloAccesso, FuocoSulPrimoCampoVuotoEInvioConnette) {
    // A new form puts focus on the host, the first empty field.
    crea_modulo();
    EXPECT_EQ(tk::chiama("focus", "-lastfor", "."), f->entry_host);
    f->var_host->set("esempio.it");
    // Once the host is filled, fuoco_iniziale moves focus to the user entry.
    f->fuoco_iniziale();
    EXPECT_EQ(tk::chiama("focus", "-lastfor", "."), f->entry_utente);
    // Invio in un campo è il pulsante: qui manca l'utente.
    prove::premi_tasto(f->entry_host, "<Return>");
    EXPECT_EQ(stato(), "Host e utente sono obbligatori.");

    compila_server(prove::fatto_ssh("PASSWORD"));
    f->fuoco_iniziale();
    // With every field filled, focus goes to the Connect button.
    EXPECT_EQ(tk::chiama("focus", "-lastfor", "."), f->btn_connetti);
    f->var_nome->set("Sito login");
    f->var_salva_password->set_bool(true);
    tk::chiama(f->btn_salva, "invoke");
    // The keypad Enter key also connects, from the password entry.
    prove::premi_tasto(f->entry_password, "<KP_Enter>");
    ASSERT_TRUE(attendi_esito());
    ASSERT_EQ(esito.volte, 1) << stato();
    esito.client->chiudi();
    esito = {};

    // Un modulo nuovo: la sessione attiva nell'elenco, senza clic, e Invio.
    crea_modulo();
    ASSERT_EQ(righe(), std::vector<std::string>{"Sito login"});
    EXPECT_EQ(tk::chiama(f->lista_sessioni, "curselection"), "");
    tk::chiama(f->lista_sessioni, "activate", 0);
    prove::premi_tasto(f->lista_sessioni, "<Return>");
    EXPECT_EQ(f->var_host->get(), prove::fatto_ssh("HOST"));
    ASSERT_TRUE(attendi_esito());
    ASSERT_EQ(esito.volte, 1) << stato();
    EXPECT_EQ(esito.nome_profilo, "Sito login");
}
