// etichetta: gui
// Il pannello remoto con widget Tk veri sotto Xvfb e il server SSH di prova su
// loopback (sullo stesso computer: le cartelle da elencare si preparano dal file
// system locale). Si scrive nel campo del percorso, si fa doppio clic sulle righe,
// si premono i pulsanti, e si attende sul ciclo degli eventi.
// gtest prima di Tk: le macro di X11 (None, Bool) romperebbero le sue intestazioni.
// clang-format off
#include <gtest/gtest.h>
// clang-format on

#include "remote/remoto_pane.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "base/i18n.h"
#include "base/quotatura.h"
#include "remote/registro.h"
#include "supporto/gui.h"
#include "supporto/supporto.h"
#include "tk/tk.h"

using namespace ormeggio;
using prove::fatto_ssh;
namespace fs = std::filesystem;

namespace {

// Una cartella nuova nella casa di un utente del server, rimossa alla fine; il
// contenuto con proprietario e modo scelti (la prova gira come root).
struct CartellaRemota {
    std::string percorso;
    CartellaRemota(const std::string& casa, const std::string& utente) {
        static std::atomic<int> contatore{0};
        percorso =
            casa + "/pannello-" + std::to_string(::getpid()) + "-" + std::to_string(++contatore);
        fs::create_directory(percorso);
        metti(percorso, utente + ":www-data", 0755);
    }
    ~CartellaRemota() {
        std::error_code ec;
        fs::remove_all(percorso, ec);
    }
    std::string cartella(const std::string& nome, const std::string& proprietario, unsigned m) {
        const std::string p = percorso + "/" + nome;
        fs::create_directory(p);
        metti(p, proprietario, m);
        return p;
    }
    std::string file(const std::string& nome, const std::string& proprietario, unsigned m,
                     const std::string& contenuto = "") {
        const std::string p = percorso + "/" + nome;
        prove::scrivi_file(p, contenuto);
        metti(p, proprietario, m);
        return p;
    }
    static void metti(const std::string& p, const std::string& proprietario, unsigned m) {
        // Prima il proprietario: chown toglie il bit setgid.
        prove::esegui_locale("chown " + q(proprietario) + " -- " + q(p));
        ::chmod(p.c_str(), m);
    }
};

class PannelloRemoto : public testing::Test {
  protected:
    prove::CasaTemporanea casa;  // il registro dei comandi va qui
    std::shared_ptr<ssh::Connessione> conn;
    std::shared_ptr<RemotoPane> p;
    // Le chiamate di on_occupato e on_libero, in ordine.
    std::vector<std::string> segnali;

    void SetUp() override {
        set_language("it");
        prove::prepara_tk();
        tk::chiama("wm", "geometry", ".", "1000x500");
    }
    void TearDown() override {
        if (p) attendi_lavori();
        p.reset();
        if (conn) conn->chiudi();
    }

    // Il pannello connesso come `utente`, nella cartella `inizio`; vero quando il
    // primo elenco è finito.
    bool apri(const std::string& inizio, std::optional<std::string> sudo,
              const std::string& utente = "", const std::string& password = "") {
        conn = ssh::Connessione::connetti(prove::parametri_server_prova(utente, password));
        return fai([&] {
            p = RemotoPane::crea(
                ".", conn, conn->apri_sftp(), inizio, std::move(sudo),
                [this](const std::string& m) { segnali.push_back("occupato " + m); },
                [this](const std::optional<std::string>& m, const std::string& colore) {
                    segnali.push_back(m ? "libero " + colore + " " + *m : "libero");
                });
            tk::chiama("pack", p->frame, "-fill", "both", "-expand", 1);
        });
    }

    size_t liberi() const {
        size_t n = 0;
        for (const auto& s : segnali) n += s.rfind("libero", 0) == 0;
        return n;
    }
    // Esegue l'azione e attende il segnale libero che chiude il suo lavoro.
    bool fai(const std::function<void()>& azione) {
        const size_t prima = liberi();
        azione();
        return tk::attendi_finche([&] { return liberi() > prima; });
    }
    // Ogni lavoro partito è finito e la sua consegna è stata eseguita: i thread
    // di lavoro tengono un riferimento al motore fino alla fine.
    bool attendi_lavori() {
        bool finiti = tk::attendi_finche([&] { return p->motore.use_count() == 1; });
        tk::elabora_eventi();
        return finiti && tk::attendi_finche([&] { return !p->riempimento_in_corso(); });
    }
    // Come sopra, ma senza eseguire le consegne: restano in coda nel ciclo degli eventi.
    bool lavori_finiti_senza_eventi() {
        const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (p->motore.use_count() > 1) {
            if (std::chrono::steady_clock::now() > limite) return false;
            std::this_thread::yield();
        }
        return true;
    }

    // "nome|tipo|permessi|proprietario|dimensione|tag" di ogni riga, in ordine.
    std::vector<std::string> righe() const {
        std::vector<std::string> r;
        for (const auto& id : tk::Obj(tk::chiama(p->tree, "children", "")).lista()) {
            std::string riga = tk::chiama(p->tree, "item", id, "-text");
            auto valori = tk::Obj(tk::chiama(p->tree, "item", id, "-values")).lista();
            for (size_t i = 0; i < 4 && i < valori.size(); ++i) riga += "|" + valori[i];
            riga += "|" + tk::chiama(p->tree, "item", id, "-tags");
            r.push_back(riga);
        }
        return r;
    }
    std::string stato() const {
        return tk::chiama(p->label_stato, "cget", "-foreground") + " " +
               tk::chiama(p->label_stato, "cget", "-text");
    }
    std::string id_di(const std::string& nome) const {
        for (const auto& id : tk::Obj(tk::chiama(p->tree, "children", "")).lista())
            if (tk::chiama(p->tree, "item", id, "-text") == nome) return id;
        return "";
    }

    // Scrive nel campo del percorso e preme Invio.
    void scrivi_e_invio(const std::string& testo) {
        tk::chiama(p->entry_percorso, "delete", 0, "end");
        tk::chiama(p->entry_percorso, "insert", 0, testo);
        tk::chiama("focus", "-force", p->entry_percorso);
        tk::chiama("update");
        tk::chiama("event", "generate", p->entry_percorso, "<Return>");
    }
    // Due clic del mouse sulla riga, come l'utente.
    void doppio_clic(const std::string& nome) {
        const std::string id = id_di(nome);
        ASSERT_FALSE(id.empty()) << nome;
        tk::chiama(p->tree, "see", id);
        tk::chiama("update");
        auto bbox = tk::Obj(tk::chiama(p->tree, "bbox", id)).lista();
        ASSERT_EQ(bbox.size(), 4u) << nome;
        const int x = std::stoi(bbox[0]) + 20, y = std::stoi(bbox[1]) + std::stoi(bbox[3]) / 2;
        // Orari espliciti: i due clic sono un doppio clic, e non si legano ai clic
        // di una chiamata precedente (sarebbero un triplo clic).
        static unsigned long orario = 1000000;
        orario += 10000;
        for (unsigned long t : {orario, orario + 60}) {
            tk::chiama("event", "generate", p->tree, "<ButtonPress-1>", "-x", x, "-y", y, "-time",
                       t);
            tk::chiama("event", "generate", p->tree, "<ButtonRelease-1>", "-x", x, "-y", y, "-time",
                       t + 20);
        }
        EXPECT_EQ(tk::chiama(p->tree, "selection"), id) << nome;
    }
};

const std::regex DATA(R"(\d{4}-\d\d-\d\d \d\d:\d\d)");

}  // namespace

// Cartelle prima dei file, ciascun gruppo senza badare alle maiuscole; i modi come
// li stampa find; un nome con una tabulazione manca dall'elenco di find, e la riga
// di stato lo dice; un nome che sembra codice Tcl resta testo.
TEST_F(PannelloRemoto, OrdineTestiDelleColonneESegnali) {
    const std::string utente = fatto_ssh("UTENTE");
    const std::string noi = utente + ":www-data";
    CartellaRemota dir(fatto_ssh("CASA"), utente);
    dir.file("b", noi, 064, "bb");
    dir.file("A", "root:www-data", 0640, "aaaa");
    dir.cartella("c", noi, 02750);
    dir.cartella("D", "root:root", 0755);
    dir.file("tab\tqui", noi, 0644);
    dir.file("[exec touch x]", noi, 0644);
    ASSERT_TRUE(apri(dir.percorso, fatto_ssh("PASSWORD")));
    EXPECT_EQ(righe(), (std::vector<std::string>{
                           "c|Cartella|2750|" + noi + "||cartella",
                           "D|Cartella|755|root:root||cartella",
                           "[exec touch x]|File|644|" + noi + "|0|file",
                           "A|File|640|root:www-data|4|file",
                           "b|File|064|" + noi + "|2|file",
                       }));
    for (const auto& id : tk::Obj(tk::chiama(p->tree, "children", "")).lista())
        EXPECT_TRUE(std::regex_match(tk::chiama(p->tree, "set", id, "modificato"), DATA));
    // Il nome con la tabulazione non si mostra, ma non in silenzio.
    EXPECT_EQ(stato(), "#b35900 5 elementi in " + dir.percorso +
                           " — 1 voci con nomi non validi non mostrate");
    EXPECT_FALSE(fs::exists("x"));
    EXPECT_EQ(p->var_percorso->get(), dir.percorso);
    EXPECT_EQ(p->percorso, dir.percorso);
    EXPECT_EQ(segnali,
              (std::vector<std::string>{"occupato Carico " + dir.percorso + "…", "libero"}));
}

// Il campo del percorso (spazi intorno tolti) con Invio e con "Vai", il doppio
// clic su una cartella e su un file, "Su".
TEST_F(PannelloRemoto, NavigazioneDalCampoDalDoppioClicEDaSu) {
    const std::string utente = fatto_ssh("UTENTE");
    CartellaRemota dir(fatto_ssh("CASA"), utente);
    const std::string sotto = dir.cartella("sotto cartella", utente + ":www-data", 0755);
    dir.file("leggimi.txt", utente + ":www-data", 0644, "x");
    prove::scrivi_file(sotto + "/dentro", "");
    ASSERT_TRUE(apri(fatto_ssh("CASA"), fatto_ssh("PASSWORD")));

    segnali.clear();
    ASSERT_TRUE(fai([&] { scrivi_e_invio(" \t" + dir.percorso + "  "); }));
    EXPECT_EQ(p->percorso, dir.percorso);
    EXPECT_EQ(righe().size(), 2u);
    EXPECT_EQ(segnali,
              (std::vector<std::string>{"occupato Carico " + dir.percorso + "…", "libero"}));

    ASSERT_TRUE(fai([&] { doppio_clic("sotto cartella"); }));
    EXPECT_EQ(p->percorso, sotto);
    EXPECT_EQ(p->var_percorso->get(), sotto);
    EXPECT_EQ(righe(), (std::vector<std::string>{"dentro|File|644|root:root|0|file"}));
    EXPECT_EQ(stato(), "black 1 elementi in " + sotto);

    // Il doppio clic su un file non fa nulla: nessun lavoro parte.
    segnali.clear();
    doppio_clic("dentro");
    EXPECT_TRUE(segnali.empty());
    EXPECT_EQ(p->motore.use_count(), 1);
    EXPECT_EQ(p->percorso, sotto);

    ASSERT_TRUE(fai([&] { tk::chiama(p->btn_su, "invoke"); }));
    EXPECT_EQ(p->percorso, dir.percorso);
    EXPECT_EQ(righe().size(), 2u);

    tk::chiama(p->entry_percorso, "delete", 0, "end");
    tk::chiama(p->entry_percorso, "insert", 0, sotto + " ");
    ASSERT_TRUE(fai([&] { tk::chiama(p->btn_vai, "invoke"); }));
    EXPECT_EQ(p->percorso, sotto);

    // Un campo vuoto (o di soli spazi) non fa nulla.
    segnali.clear();
    scrivi_e_invio("   ");
    EXPECT_TRUE(segnali.empty());
    EXPECT_EQ(p->motore.use_count(), 1);
}

// La disposizione dei rilasci (corrente -> rilasci/7): il collegamento a una
// cartella sta con le cartelle, dice di essere un collegamento e si apre con il
// doppio clic; eliminarlo toglie il collegamento, non la cartella a cui porta.
TEST_F(PannelloRemoto, UnCollegamentoAUnaCartellaSiApreComeCartella) {
    const std::string utente = fatto_ssh("UTENTE");
    CartellaRemota dir(fatto_ssh("CASA"), utente);
    dir.cartella("rilasci", utente + ":www-data", 0755);
    const std::string sette = dir.cartella("rilasci/7", utente + ":www-data", 0755);
    dir.file("rilasci/7/index.php", utente + ":www-data", 0644, "x");
    fs::create_directory_symlink("rilasci/7", dir.percorso + "/corrente");
    fs::create_symlink("rilasci/7/index.php", dir.percorso + "/pagina");
    ASSERT_TRUE(apri(dir.percorso, fatto_ssh("PASSWORD")));

    auto r = righe();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].substr(0, r[0].find('|', r[0].find('|') + 1)), "corrente|Collegamento");
    EXPECT_EQ(r[0].substr(r[0].rfind('|')), "|cartella");
    EXPECT_EQ(r[1].substr(0, 17), "rilasci|Cartella|");
    EXPECT_EQ(r[2].substr(0, r[2].find('|', r[2].find('|') + 1)), "pagina|Collegamento");
    EXPECT_EQ(r[2].substr(r[2].rfind('|')), "|file");

    // Il collegamento (di root, in una cartella che solo l'utente SSH scrive) si
    // risolve una volta: il pannello lavora nella cartella vera.
    ASSERT_TRUE(fai([&] { doppio_clic("corrente"); }));
    EXPECT_EQ(p->percorso, sette);
    EXPECT_EQ(righe(), (std::vector<std::string>{"index.php|File|644|" + utente + ":www-data|1|file"}));
    ASSERT_TRUE(fai([&] { tk::chiama(p->btn_su, "invoke"); }));

    ASSERT_TRUE(fai([&] { tk::chiama(p->btn_su, "invoke"); }));
    ASSERT_EQ(p->percorso, dir.percorso);
    tk::chiama(p->tree, "selection", "set", id_di("corrente"));
    prove::risposte_dialoghi({"yes"});
    ASSERT_TRUE(fai([&] { p->elimina_selezione(); }));
    EXPECT_FALSE(fs::is_symlink(dir.percorso + "/corrente"));
    EXPECT_TRUE(fs::exists(sette + "/index.php"));
}

// Il rilascio alla maniera di chi pubblica (corrente -> rilasci/5, tutto di un altro
// account): il pannello risolve il collegamento una volta e lo dice; se poi il
// collegamento passa a rilasci/6, la cartella nuova nasce ancora in rilasci/5.
// Un collegamento dello stesso account verso una cartella di root non si risolve,
// e lì root non crea niente.
TEST_F(PannelloRemoto, RilascioCorrenteRisoltoUnaVoltaEMaiDeviato) {
    const std::string altro = fatto_ssh("UTENTE_SENZA_SUDO");
    CartellaRemota dir(fatto_ssh("CASA"), altro);
    dir.cartella("rilasci", altro + ":" + altro, 0755);
    const std::string cinque = dir.cartella("rilasci/5", altro + ":" + altro, 0755);
    const std::string sei = dir.cartella("rilasci/6", altro + ":" + altro, 0755);
    const std::string di_root = dir.cartella("di-root", "root:root", 0755);
    const std::string corrente = dir.percorso + "/corrente";
    prove::esegui_locale("sudo -u " + q(altro) + " ln -s rilasci/5 " + q(corrente) + " && sudo -u " +
                         q(altro) + " ln -s " + q(di_root) + " " + q(dir.percorso + "/trappola"));
    ASSERT_TRUE(apri(dir.percorso, fatto_ssh("PASSWORD")));

    ASSERT_TRUE(fai([&] { doppio_clic("corrente"); }));
    EXPECT_EQ(p->percorso, cinque);
    EXPECT_NE(stato().find("corrente → rilasci/5"), std::string::npos) << stato();
    EXPECT_EQ(tk::chiama(p->entry_percorso, "get"), cinque);

    prove::esegui_locale("sudo -u " + q(altro) + " ln -sfn rilasci/6 " + q(corrente));
    prove::risposte_dialoghi({tk::Obj{tk::Obj("1"), tk::Obj("nuova")}.str()});
    ASSERT_TRUE(fai([&] { p->nuova_cartella(); }));
    EXPECT_TRUE(fs::is_directory(cinque + "/nuova"));
    EXPECT_FALSE(fs::exists(sei + "/nuova"));

    ASSERT_TRUE(fai([&] { scrivi_e_invio(dir.percorso + "/trappola"); }));
    EXPECT_EQ(p->percorso, dir.percorso + "/trappola");
    prove::risposte_dialoghi({tk::Obj{tk::Obj("1"), tk::Obj("piantata")}.str(), "ok"});
    ASSERT_TRUE(fai([&] { p->nuova_cartella(); }));
    EXPECT_FALSE(fs::exists(di_root + "/piantata"));
}

// "Su" dalla radice resta nella radice; da una cartella iniziale data con la "/"
// finale va alla cartella madre, non alla cartella stessa.
TEST_F(PannelloRemoto, SuDallaRadiceEDaUnaCartellaConBarraFinale) {
    const std::string utente = fatto_ssh("UTENTE");
    CartellaRemota dir(fatto_ssh("CASA"), utente);
    dir.cartella("figlia", utente + ":www-data", 0755);
    struct Caso {
        std::string inizio, dopo_su;
    } casi[] = {{"/", "/"}, {dir.percorso + "/figlia/", dir.percorso}};
    for (const auto& c : casi) {
        SCOPED_TRACE(c.inizio);
        segnali.clear();
        ASSERT_TRUE(apri(c.inizio, fatto_ssh("PASSWORD")));
        EXPECT_EQ(p->percorso, c.inizio);  // la cartella iniziale resta come data
        ASSERT_TRUE(fai([&] { tk::chiama(p->btn_su, "invoke"); }));
        EXPECT_EQ(p->percorso, c.dopo_su);
        EXPECT_EQ(p->var_percorso->get(), c.dopo_su);
        EXPECT_NE(id_di(c.inizio == "/" ? "srv" : "figlia"), "");
        EXPECT_EQ(segnali.at(2), "occupato Carico " + c.dopo_su + "…");
        attendi_lavori();
        p.reset();
        conn->chiudi();
    }
}

// Con un messaggio finale l'aggiornamento lascia quel messaggio, non il conteggio;
// il pulsante "Aggiorna" rilegge la cartella e scrive il conteggio.
TEST_F(PannelloRemoto, AggiornaConESenzaMessaggioFinale) {
    const std::string utente = fatto_ssh("UTENTE");
    CartellaRemota dir(fatto_ssh("CASA"), utente);
    dir.file("primo", utente + ":www-data", 0644);
    ASSERT_TRUE(apri(dir.percorso, fatto_ssh("PASSWORD")));
    dir.file("secondo", utente + ":www-data", 0600);

    segnali.clear();
    ASSERT_TRUE(fai([&] { p->aggiorna("Fatto: 1 file eliminato", "green"); }));
    EXPECT_EQ(righe().size(), 2u);
    EXPECT_EQ(stato(), "green Fatto: 1 file eliminato");
    EXPECT_EQ(segnali,
              (std::vector<std::string>{"occupato Carico " + dir.percorso + "…", "libero"}));

    dir.file("terzo", utente + ":www-data", 0600);
    ASSERT_TRUE(fai([&] { tk::chiama(p->btn_aggiorna, "invoke"); }));
    EXPECT_EQ(stato(), "black 3 elementi in " + dir.percorso);
    EXPECT_EQ(righe().at(2), "terzo|File|600|" + utente + ":www-data|0|file");
}

// Le cartelle del sito (root:www-data, 2750) si elencano con sudo e i nomi veri.
TEST_F(PannelloRemoto, SitoDiRootConSudo) {
    const std::string sito = fatto_ssh("SITO");
    ASSERT_TRUE(apri(sito, fatto_ssh("PASSWORD")));
    const auto dimensione = [&](const std::string& p) {
        return std::to_string(fs::file_size(sito + "/" + p));
    };
    EXPECT_EQ(righe(), (std::vector<std::string>{
                           "privato|Cartella|2750|root:www-data||cartella",
                           "pubblico|Cartella|2750|root:www-data||cartella",
                           "index.php|File|640|root:www-data|" + dimensione("index.php") + "|file",
                       }));
    ASSERT_TRUE(fai([&] { doppio_clic("privato"); }));
    EXPECT_EQ(p->percorso, sito + "/privato");
    EXPECT_EQ(
        righe(),
        (std::vector<std::string>{
            "config.env|File|640|root:www-data|" + dimensione("privato/config.env") + "|file",
            "solo-root.txt|File|600|root:root|" + dimensione("privato/solo-root.txt") + "|file",
        }));
}

// Senza find sul server l'elenco passa per SFTP, con i nomi letti da getent (non i
// numeri); SFTP vede anche il nome con la tabulazione.
TEST_F(PannelloRemoto, SenzaFindSiElencaConSftpEINomiDelServer) {
    const std::string utente = fatto_ssh("UTENTE_SENZA_FIND");
    CartellaRemota dir(fatto_ssh("CASA_SENZA_FIND"), utente);
    dir.cartella("dati", utente + ":www-data", 02750);
    dir.file("pagina.html", "root:www-data", 0640, "<p>");
    dir.file("tab\tqui", utente + ":" + utente, 0604, "t");
    ASSERT_TRUE(apri(dir.percorso, std::nullopt, utente, fatto_ssh("PASSWORD_SENZA_FIND")));
    EXPECT_EQ(righe(), (std::vector<std::string>{
                           "dati|Cartella|2750|" + utente + ":www-data||cartella",
                           "pagina.html|File|640|root:www-data|3|file",
                           "tab\tqui|File|604|" + utente + ":" + utente + "|1|file",
                       }));
    EXPECT_EQ(stato(), "black 3 elementi in " + dir.percorso);
    EXPECT_EQ(segnali,
              (std::vector<std::string>{"occupato Carico " + dir.percorso + "…", "libero"}));
    // È davvero passato per SFTP: find non c'è.
    const std::string registro = prove::leggi_file(registro::FILE_REGISTRO());
    EXPECT_NE(registro.find("find: not found"), std::string::npos) << registro;
}

// Un file al posto di una cartella e gli elenchi che falliscono: il messaggio rosso
// al segnale libero, e il pannello resta con la sua cartella, le sue righe e il suo stato.
TEST_F(PannelloRemoto, ErroriLascianoCartellaERighe) {
    const std::string utente = fatto_ssh("UTENTE");
    CartellaRemota dir(fatto_ssh("CASA"), utente);
    const std::string file = dir.file("pagina.html", utente + ":www-data", 0644);
    const std::string sparira = dir.cartella("sparirà", utente + ":www-data", 0755);
    prove::scrivi_file(sparira + "/qualcosa", "");
    const std::string sito = fatto_ssh("SITO");
    auto esatto = [](const std::string& s) {
        return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    };
    struct Caso {
        std::string descrizione, utente, password;
        std::optional<std::string> sudo;
        std::string inizio, destinazione, messaggio;  // messaggio: espressione regolare
        // Falso: si scrive la destinazione e Invio; vero: la cartella mostrata
        // sparisce dal server e si preme "Aggiorna".
        bool aggiorna_dopo_rimozione = false;
    } casi[] = {
        {"file visto da SFTP", utente, fatto_ssh("PASSWORD"), fatto_ssh("PASSWORD"), dir.percorso,
         file, esatto(file) + " non è una cartella\\."},
        {"file che solo sudo vede", utente, fatto_ssh("PASSWORD"), fatto_ssh("PASSWORD"),
         dir.percorso, sito + "/index.php", esatto(sito + "/index.php") + " non è una cartella\\."},
        {"cartella che non c'è", utente, fatto_ssh("PASSWORD"), fatto_ssh("PASSWORD"), dir.percorso,
         dir.percorso + "/manca",
         "Errore nel leggere " + esatto(dir.percorso + "/manca") +
             ": find: .*No such file or directory.* / SFTP: .+"},
        {"senza sudo", fatto_ssh("UTENTE_SENZA_SUDO"), fatto_ssh("PASSWORD_SENZA_SUDO"),
         std::nullopt, fatto_ssh("CASA_SENZA_SUDO"), sito + "/privato",
         "Errore nel leggere " + esatto(sito + "/privato") +
             ": find: .*Permission denied.* / SFTP: .+"},
        {"senza find", fatto_ssh("UTENTE_SENZA_FIND"), fatto_ssh("PASSWORD_SENZA_FIND"),
         std::nullopt, fatto_ssh("CASA_SENZA_FIND"), sito,
         "Errore nel leggere " + esatto(sito) + ": find: .*find: not found / SFTP: .+"},
        {"cartella sparita e Aggiorna", utente, fatto_ssh("PASSWORD"), fatto_ssh("PASSWORD"),
         sparira, sparira,
         "Errore nel leggere " + esatto(sparira) +
             ": find: .*No such file or directory.* / SFTP: .+",
         true},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.descrizione);
        ASSERT_TRUE(apri(c.inizio, c.sudo, c.utente, c.password));
        const auto righe_prima = righe();
        const std::string stato_prima = stato();
        segnali.clear();
        if (c.aggiorna_dopo_rimozione) {
            ASSERT_EQ(righe_prima.size(), 1u);
            fs::remove_all(c.inizio);
            ASSERT_TRUE(fai([&] { tk::chiama(p->btn_aggiorna, "invoke"); }));
        } else {
            ASSERT_TRUE(fai([&] { scrivi_e_invio(c.destinazione); }));
        }
        ASSERT_EQ(segnali.size(), 2u);
        EXPECT_EQ(segnali[0], "occupato Carico " + c.destinazione + "…");
        EXPECT_TRUE(std::regex_match(segnali[1], std::regex("libero red " + c.messaggio)))
            << segnali[1];
        EXPECT_EQ(p->percorso, c.inizio);
        // Il campo non resta sul percorso scritto: dice la cartella elencata.
        EXPECT_EQ(p->var_percorso->get(), c.inizio);
        EXPECT_EQ(righe(), righe_prima);
        EXPECT_EQ(stato(), stato_prima);
        attendi_lavori();
        p.reset();
        conn->chiudi();
    }
}

// Due navigazioni insieme: si vede l'ultima chiesta, anche quando il risultato della
// prima arriva dopo; il segnale libero arriva una volta sola, da quella chiesta per ultima.
TEST_F(PannelloRemoto, DueNavigazioniInsiemeMostranoLUltimaChiesta) {
    const std::string utente = fatto_ssh("UTENTE");
    CartellaRemota dir(fatto_ssh("CASA"), utente);
    const std::string prima = dir.cartella("prima", utente + ":www-data", 0755);
    const std::string seconda = dir.cartella("seconda", utente + ":www-data", 0755);
    prove::scrivi_file(prima + "/solo-nella-prima", "");
    prove::scrivi_file(seconda + "/solo-nella-seconda", "");
    enum Seconda { SUBITO, DOPO_IL_LAVORO_DELLA_PRIMA, AGGIORNA_SUBITO };
    struct Caso {
        const char* descrizione;
        Seconda seconda;
    } casi[] = {
        {"la seconda chiesta mentre la prima lavora", SUBITO},
        {"la prima pronta in coda quando si chiede la seconda", DOPO_IL_LAVORO_DELLA_PRIMA},
        {"Aggiorna mentre la prima lavora", AGGIORNA_SUBITO},
    };
    ASSERT_TRUE(apri(dir.percorso, fatto_ssh("PASSWORD")));
    for (const auto& c : casi) {
        SCOPED_TRACE(c.descrizione);
        ASSERT_TRUE(fai([&] { p->vai_a(dir.percorso); }));
        segnali.clear();
        p->vai_a(prima);
        if (c.seconda == DOPO_IL_LAVORO_DELLA_PRIMA) {
            ASSERT_TRUE(lavori_finiti_senza_eventi());
        }
        const std::string atteso = c.seconda == AGGIORNA_SUBITO ? dir.percorso : seconda;
        if (c.seconda == AGGIORNA_SUBITO)
            tk::chiama(p->btn_aggiorna, "invoke");
        else
            p->vai_a(seconda);
        // Entrambi i lavori finiscono prima che il ciclo degli eventi ne veda uno.
        ASSERT_TRUE(lavori_finiti_senza_eventi());
        ASSERT_TRUE(attendi_lavori());
        EXPECT_EQ(p->percorso, atteso);
        EXPECT_EQ(p->var_percorso->get(), atteso);
        EXPECT_EQ(id_di("solo-nella-prima"), "");
        EXPECT_EQ(righe().size(), atteso == seconda ? 1u : 2u);
        EXPECT_EQ(stato(), "black " + std::to_string(righe().size()) + " elementi in " + atteso);
        EXPECT_EQ(segnali, (std::vector<std::string>{"occupato Carico " + prima + "…",
                                                     "occupato Carico " + atteso + "…", "libero"}));
    }
}

// Il pannello chiuso mentre un elenco lavora: il risultato arriva a nessuno, senza
// segnali e senza errori.
TEST_F(PannelloRemoto, PannelloChiusoDuranteUnElenco) {
    ASSERT_TRUE(apri(fatto_ssh("SITO"), fatto_ssh("PASSWORD")));
    segnali.clear();
    p->vai_a(fatto_ssh("SITO") + "/privato");
    std::weak_ptr<Remoto> motore = p->motore;
    const std::string frame = p->frame;
    p.reset();
    EXPECT_FALSE(tk::esiste(frame));
    // Il motore se ne va con l'ultimo thread di lavoro, dopo la sua consegna.
    ASSERT_TRUE(tk::attendi_finche([&] { return motore.expired(); }));
    tk::elabora_eventi();
    EXPECT_EQ(segnali,
              (std::vector<std::string>{"occupato Carico " + fatto_ssh("SITO") + "/privato…"}));
}

// Un server che mente manda nomi con "/" e "..": non diventano righe, e la riga di
// stato dice quanti sono, anche dopo il filtro e dopo il messaggio di un lavoro.
TEST_F(PannelloRemoto, NomiNonValidiContatiNellaRigaDiStato) {
    ASSERT_TRUE(apri("/evasione", std::nullopt, fatto_ssh("UTENTE_OSTILE"),
                     fatto_ssh("PASSWORD_OSTILE")));
    EXPECT_EQ(righe(), (std::vector<std::string>{"buono.txt|File|644|u:g|5|file"}));
    const std::string nota = " — 3 voci con nomi non validi non mostrate";
    EXPECT_EQ(stato(), "#b35900 1 elementi in /evasione" + nota);
    ASSERT_TRUE(fai([&] { p->aggiorna("Fatto.", "green"); }));
    EXPECT_EQ(stato(), "green Fatto." + nota);
    p->var_filtro->set("nessuno");
    p->applica_filtro();
    ASSERT_TRUE(tk::attendi_finche([&] { return !p->riempimento_in_corso(); }));
    EXPECT_EQ(stato(), "#b35900 0 di 1 elementi in /evasione" + nota);
}
