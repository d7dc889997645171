// etichetta: ssh
// L'agente con sudo contro l'utente del sito, che scrive parti del sito e fra un
// passo e l'altro rinomina, scambia e collega voci: root agisce solo sulla voce
// elencata, segue solo collegamenti fidati, non legge senza fine, non lascia
// temporanei per sempre né processi dopo la sua richiesta.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/quotatura.h"
#include "remote/agente.h"
#include "supporto/passi_sicuri.h"

using namespace ormeggio;
using prove::chiedi;
using prove::fatto_ssh;
using prove::identita;
using prove::PassiSicuri;
using prove::Sessione;
using prove::sh;
namespace fs = std::filesystem;

namespace {

// I processi che hanno fra i loro argomenti esattamente segno.
std::vector<int> processi_con(const std::string& segno) {
    std::vector<int> trovati;
    std::error_code ec;
    for (const auto& v : fs::directory_iterator("/proc", ec)) {
        const std::string nome = v.path().filename().string();
        if (nome.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream f(v.path() / "cmdline", std::ios::binary);
        for (std::string a; std::getline(f, a, '\0');)
            if (a == segno) {
                trovati.push_back(std::stoi(nome));
                break;
            }
    }
    return trovati;
}

int padre_di(int pid) {
    const std::string s = prove::leggi_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream resto(s.substr(s.rfind(')') + 2));
    std::string stato;
    int padre = 0;
    resto >> stato >> padre;
    return padre;
}

std::string segno_unico(const std::string& prefisso) {
    return prefisso + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// I temporanei dell'agente (non collegamenti) in una cartella.
std::vector<std::string> temporanei(const std::string& cartella) {
    std::vector<std::string> t;
    for (const auto& v : fs::directory_iterator(cartella))
        if (!fs::is_symlink(v.symlink_status()) &&
            v.path().filename().string().starts_with(".ormeggio-tmp-"))
            t.push_back(v.path().string());
    return t;
}

// Rallenta con strace (come su un server carico) le chiamate di sistema date
// dell'agente di una sessione e delle sue richieste: la finestra fra due passi
// diventa abbastanza larga perché l'attacco ci cada ogni volta.
class Rallentatore {
  public:
    Rallentatore(Sessione& s, const std::string& chiamate) {
        _agente = std::stoi("0" + s.remoto->chiedi_agente({"sh", "echo $PPID"}, "echo").uscita);
        _strace = std::stoi("0" + prove::esegui_locale(
                                      "strace -f -qq -o /dev/null -e trace=" + chiamate + " -e inject=" +
                                      chiamate + ":delay_exit=300000 -p " + std::to_string(_agente) +
                                      " >/dev/null 2>&1 & echo $!"));
        EXPECT_TRUE(prove::attendi([&] { return tracciato(); })) << "strace";
    }
    ~Rallentatore() {
        if (_strace > 0) ::kill(_strace, SIGTERM);
        prove::attendi([&] { return !tracciato(); });
    }

  private:
    bool tracciato() const {
        const std::string s = prove::leggi_file("/proc/" + std::to_string(_agente) + "/status");
        const size_t k = s.find("TracerPid:\t");
        return k != std::string::npos && s.compare(k + 11, 2, "0\n") != 0;
    }
    int _agente = 0, _strace = 0;
};

}  // namespace

// Sul filo un'identità mancante o malformata è un rifiuto, mai "nessun
// controllo"; i nomi vecchi delle operazioni non ci sono più.
TEST_F(PassiSicuri, IdentitaMalformataERifiuto) {
    prove::scrivi_file(sito + "/f", "x");
    Sessione s(true);
    const std::string f = sito + "/f";
    const std::string vera = identita(f);
    for (const std::string& id : {std::string(""), std::string("12:34"), std::string("12:34:x"),
                                  std::string("a:b:f"), vera + "\n", std::string(":f:"),
                                  std::string("1:2:3:f"), std::string("f")}) {
        const std::vector<std::vector<std::string>> richieste = {
            {"attributi", f, id, "", "", "600", "0"},
            {"elimina", f, id},
            {"rinomina", f, id, "g"},
            {"preleva", f, id, "1", ""},
        };
        for (const auto& argomenti : richieste) {
            auto r = chiedi(s, argomenti);
            EXPECT_EQ(r.di(0).passo, "errore") << argomenti[0] << " " << q(id) << ": " << r.testo();
            EXPECT_NE(r.di(0).testo.find("!identita"), std::string::npos) << r.testo();
        }
    }
    EXPECT_EQ(prove::leggi_file(f), "x");
    EXPECT_EQ(prove::modo(f), 0644u);
    auto r = chiedi(s, {"colloca_se", locale + "/x", sito, "x", "", "", "", "", ""});
    EXPECT_EQ(r.codice, 127) << r.testo();
}

// Dopo l'elenco, l'utente del sito rinomina la cartella "backups" di root (700,
// con un dump 600) al posto della sua "uploads": proprietario e modo chiesti per
// "uploads", anche ricorsivi, non arrivano a backups. Senza gara: lo scambio è
// fatto prima della richiesta.
TEST_F(PassiSicuri, AttributiSoloSullaVoceElencata) {
    fs::create_directories(sito + "/uploads");
    fs::create_directories(sito + "/backups");
    prove::scrivi_file(sito + "/backups/dump.sql", "dump");
    prove::scrivi_file(sito + "/pagina", "p");
    sh("chown " + q(utente_sito) + ": " + q(sito + "/uploads") + " " + q(sito + "/pagina") +
       " && chmod 700 " + q(sito + "/backups") + " && chmod 600 " + q(sito + "/backups/dump.sql"));
    const std::string uploads = identita(sito + "/uploads"), pagina = identita(sito + "/pagina");
    come_sito("cd " + q(sito) + " && mv uploads uploads.vera && mv backups uploads && "
              "mkdir pagina.nuova && mv pagina pagina.vera && mv pagina.nuova pagina");
    Sessione s(true);
    auto r = chiedi(s, {"attributi", sito + "/uploads", uploads, utente_sito, utente_sito, "777", "1",
                        sito + "/uploads", ":f", "", "", "777", "0",  //
                        sito + "/pagina", pagina, "", "", "777", "0"});
    for (size_t i : {0, 1, 2}) {
        EXPECT_EQ(r.di(i).passo, "errore") << r.testo();
        EXPECT_NE(r.di(i).testo.find("!cambiato"), std::string::npos) << r.testo();
    }
    EXPECT_EQ(prove::attributi(sito + "/uploads"), "root:root 700\n");
    EXPECT_EQ(prove::attributi(sito + "/uploads/dump.sql"), "root:root 600\n");
    EXPECT_EQ(prove::modo(sito + "/pagina"), 0755u);
    // La voce vera, al suo nome, cambia.
    r = chiedi(s, {"attributi", sito + "/uploads.vera", uploads, "", "", "750", "1"});
    EXPECT_EQ(r.di(0).passo, "ok") << r.testo();
    EXPECT_EQ(prove::modo(sito + "/uploads.vera"), 0750u);
}

// Eliminare la cartella dell'utente del sito dopo che lui ha messo al suo posto
// la cartella di root "backups" (stesso tipo): backups resta intera. Prima con lo
// scambio fatto prima della richiesta; poi con l'utente del sito che scambia i
// due nomi appena vede partire rm (rallentato: sempre fra il controllo e rm). Il
// dump di root non perde mai il suo nome (un secondo collegamento fisso, fuori
// dal sito, ne conta i nomi).
TEST_F(PassiSicuri, EliminazioneSoloDellaVoceElencata) {
    const std::string nome = "cache-" + std::to_string(::getpid());
    const std::string cache = sito + "/" + nome;
    fs::create_directories(cache + "/vecchia");
    fs::create_directories(sito + "/backups");
    prove::scrivi_file(sito + "/backups/dump.sql", "dump");
    sh("chown -R " + q(utente_sito) + ": " + q(cache) + " && chmod 700 " + q(sito + "/backups") +
       " && ln " + q(sito + "/backups/dump.sql") + " " + q(radice + "/dump"));
    const std::string id = identita(cache);
    come_sito("cd " + q(sito) + " && mv " + q(nome) + " vera && mv backups " + q(nome));
    Sessione s(true);
    auto r = chiedi(s, {"elimina", cache, id});
    EXPECT_EQ(r.di(0).passo, "errore") << r.testo();
    EXPECT_NE(r.di(0).testo.find("!cambiato"), std::string::npos) << r.testo();
    EXPECT_EQ(prove::leggi_file(cache + "/dump.sql"), "dump");
    EXPECT_TRUE(temporanei(sito).empty());
    come_sito("cd " + q(sito) + " && mv " + q(nome) + " backups && mv vera " + q(nome));

    const std::string attacco = segno_unico("scambia");
    prove::scrivi_file(radice + "/" + attacco, "");
    std::thread scambio([&] {
        prove::esegui_locale(
            "cd " + q(sito) + " && exec sudo -u " + q(utente_sito) +
            " perl -e 'while (-e $ARGV[0]) { for (glob \"/proc/[0-9]*/cmdline\") {"
            " open(my $f, \"<\", $_) or next; local $/; my $a = <$f> // \"\";"
            " next unless index($a, \"\\0./$ARGV[1]\") >= 0; my ($x, $y) = ($ARGV[1], \"backups\");"
            " syscall(316, -100, $x, -100, $y, 2); exit } }' " +
            q(radice + "/" + attacco) + " " + q(nome));
    });
    {
        Rallentatore lento(s, "execve");
        r = chiedi(s, {"elimina", cache, id}, 20);
    }
    fs::remove(radice + "/" + attacco);
    scambio.join();
    struct stat dump {};
    ASSERT_EQ(::stat((radice + "/dump").c_str(), &dump), 0);
    EXPECT_EQ(dump.st_nlink, 2u) << r.testo();
    EXPECT_EQ(r.di(0).passo, "ok") << r.testo();
    EXPECT_FALSE(fs::exists(cache + "/vecchia"));
}

// Un collegamento fatto da root (logs -> una cartella di root) in una cartella
// che l'utente del sito scrive, e da lui spostato dentro uploads: né un
// caricamento né una cartella nuova né risolvi lo seguono. Lo stesso collegamento
// in una cartella che solo root scrive si segue, come uno dell'utente SSH nella
// sua cartella privata.
TEST_F(PassiSicuri, CollegamentiDiRootSpostatiNonSiSeguono) {
    fs::create_directories(sito + "/uploads");
    fs::create_symlink(cartella_root + "/cache", sito + "/logs");
    sh("chown " + q(utente_sito) + ": " + q(sito + "/uploads"));
    come_sito("mv " + q(sito + "/logs") + " " + q(sito + "/uploads/logs"));
    prove::scrivi_file(locale + "/dentro", "sovrascritto");
    Sessione s(true);
    auto r = chiedi(s, {"colloca", locale + "/dentro", sito + "/uploads/logs", "dentro", "", "", "",
                        "", ""});
    EXPECT_EQ(r.di(0).passo, "cartella") << r.testo();
    EXPECT_NE(r.di(0).testo.find("!collegamento"), std::string::npos) << r.testo();
    r = chiedi(s, {"cartelle", sito + "/uploads/logs", sito + "/uploads/logs/nuova"});
    EXPECT_EQ(r.di(0).passo, "cartella") << r.testo();
    EXPECT_EQ(r.di(1).passo, "cartella") << r.testo();
    r = chiedi(s, {"risolvi", sito + "/uploads/logs"});
    EXPECT_EQ(r.di(0).passo, "errore") << r.testo();
    segreto_intatto();
    EXPECT_FALSE(fs::exists(cartella_root + "/cache/nuova"));

    // Fidati: di root in una cartella di root, dell'utente SSH nella sua.
    fs::create_symlink(sito, radice + "/legame");
    fs::create_symlink(sito, privata + "/scorciatoia");
    sh("chown -h " + q(fatto_ssh("UTENTE")) + ": " + q(privata + "/scorciatoia"));
    prove::scrivi_file(locale + "/a", "a");
    prove::scrivi_file(locale + "/b", "b");
    r = chiedi(s, {"colloca", locale + "/a", radice + "/legame", "a", "", "", "", "", "",  //
                   locale + "/b", privata + "/scorciatoia", "b", "", "", "", "", ""});
    EXPECT_EQ(r.di(0).passo, "ok") << r.testo();
    EXPECT_EQ(r.di(1).passo, "ok") << r.testo();
    EXPECT_EQ(prove::leggi_file(sito + "/a"), "a");
    EXPECT_EQ(prove::leggi_file(sito + "/b"), "b");
    // Ma non se la cartella che lo tiene è scrivibile dal gruppo.
    sh("chmod 775 " + q(radice));
    r = chiedi(s, {"cartelle", radice + "/legame/nuova"});
    EXPECT_EQ(r.di(0).passo, "cartella") << r.testo();
    EXPECT_FALSE(fs::exists(sito + "/nuova"));
    sh("chmod 755 " + q(radice));
}

// Scaricare come root: solo la voce elencata, mai attraverso un collegamento, al
// più la misura elencata; una coda, un socket, una cartella non si leggono.
TEST_F(PassiSicuri, PrelevaSoloLaVoceElencata) {
    prove::scrivi_file(sito + "/f.txt", "abc");
    prove::scrivi_file(sito + "/altro", "zz");
    fs::create_directories(sito + "/dir");
    pianta("/dev/zero", sito + "/zero");
    come_sito("cd " + q(sito) + " && mkfifo coda && python3 -c 'import socket; "
              "socket.socket(socket.AF_UNIX).bind(\"presa\")'");
    prove::scrivi_file(locale + "/grande", std::string((1 << 20) + 1, 'g'));
    fs::copy_file(locale + "/grande", sito + "/grande");
    fs::create_symlink(segreto, privata + "/trappola");
    const std::string f = identita(sito + "/f.txt");
    const std::string utente = fatto_ssh("UTENTE");
    struct Caso {
        std::string percorso, identita, misura, destinazione, passo, testo;
    } casi[] = {
        {sito + "/f.txt", f, "3", "", "dati", "abc"},
        {sito + "/f.txt", ":f", "5", "", "dati", "abc"},
        {sito + "/f.txt", f, "2", "", "cambiato", "3"},
        {sito + "/f.txt", identita(sito + "/altro"), "3", "", "cambiato", ""},
        {segreto, identita(segreto), "10", "", "dati", "solo root\n"},
        {sito + "/zero", identita(sito + "/zero"), "100", "", "collegamento", "/dev/zero"},
        {sito + "/zero", ":f", "100", "", "cambiato", ""},
        {sito + "/coda", ":o", "100", "", "saltato", "fifo"},
        {sito + "/presa", ":o", "100", "", "saltato", "socket"},
        {sito + "/dir", ":d", "100", "", "saltato", "cartella"},
        {sito + "/grande", ":f", std::to_string((1 << 20) + 1), "", "errore", ""},
        {sito + "/f.txt", f, "3", privata + "/copia", "copiato", "3 " + prove::esegui_locale(
             "printf abc | sha256sum | cut -c1-64 | tr -d '\\n'")},
        {sito + "/grande", ":f", std::to_string((1 << 20) + 1), privata + "/grande", "copiato", ""},
        {sito + "/f.txt", f, "3", privata + "/copia", "errore", ""},
        {sito + "/f.txt", f, "3", privata + "/trappola", "errore", ""},
        {sito + "/f.txt", f, "3", sito + "/fuori", "errore", "!estraneo"},
        {sito + "/f.txt", f, "3", "relativa", "errore", ""},
    };
    std::vector<std::string> argomenti{"preleva"};
    for (const auto& c : casi)
        argomenti.insert(argomenti.end(), {c.percorso, c.identita, c.misura, c.destinazione});
    Sessione s(true);
    auto r = chiedi(s, argomenti, 20);
    ASSERT_EQ(r.codice, 0) << r.testo();
    for (size_t i = 0; i < std::size(casi); ++i) {
        EXPECT_EQ(r.di(i).passo, casi[i].passo) << i << ": " << r.testo();
        if (!casi[i].testo.empty()) {
            EXPECT_NE(r.di(i).testo.find(casi[i].testo), std::string::npos) << i << ": " << r.di(i).testo;
        }
    }
    EXPECT_EQ(prove::leggi_file(privata + "/copia"), "abc");
    EXPECT_EQ(prove::attributi(privata + "/copia"), utente + ":" + utente + " 600\n");
    EXPECT_EQ(prove::leggi_file(privata + "/grande"), prove::leggi_file(locale + "/grande"));
    EXPECT_FALSE(fs::exists(sito + "/fuori"));
    segreto_intatto();
}

// La disposizione di chi pubblica il sito: current -> releases/5, collegamento e
// cartella dell'account che pubblica. risolvi lo segue e dà la strada senza
// collegamenti; un collegamento suo verso una cartella di root, o uno di root in
// una cartella che lui scrive, no.
TEST_F(PassiSicuri, RisolviLaStradaDiChiPubblica) {
    fs::create_directories(sito + "/deploy/releases/5");
    fs::create_directories(sito + "/deploy/releases/root");
    sh("chown -R " + q(utente_sito) + ": " + q(sito + "/deploy") + " && chown root: " +
       q(sito + "/deploy/releases/root"));
    pianta("releases/5", sito + "/deploy/current");
    pianta("releases/root", sito + "/deploy/rootcurrent");
    pianta(cartella_root, sito + "/deploy/fuori");
    fs::create_symlink(sito + "/deploy", radice + "/pubblicato");
    fs::create_symlink(cartella_root, sito + "/deploy/di-root");
    Sessione s(true);
    struct Caso {
        std::string percorso;
        std::vector<std::string> collegamenti;  // vuoto con risolto vuoto: errore
        std::string risolto;
    } casi[] = {
        {sito + "/deploy/current", {sito + "/deploy/current\treleases/5"}, sito + "/deploy/releases/5"},
        {radice + "/pubblicato/current/",
         {radice + "/pubblicato\t" + sito + "/deploy", sito + "/deploy/current\treleases/5"},
         sito + "/deploy/releases/5"},
        {sito + "/deploy/rootcurrent", {}, ""},
        {sito + "/deploy/fuori/cache", {}, ""},
        {sito + "/deploy/di-root", {}, ""},
    };
    for (const auto& c : casi) {
        auto r = chiedi(s, {"risolvi", c.percorso});
        ASSERT_FALSE(r.record.empty()) << r.testo();
        if (c.risolto.empty()) {
            EXPECT_EQ(r.record.back().passo, "errore") << c.percorso << ": " << r.testo();
            EXPECT_NE(r.record.back().testo.find("!collegamento"), std::string::npos) << r.testo();
            continue;
        }
        std::vector<std::string> seguiti;
        for (const auto& rec : r.record)
            if (rec.passo == "collegamento") seguiti.push_back(rec.testo);
        EXPECT_EQ(seguiti, c.collegamenti) << r.testo();
        EXPECT_EQ(r.record.back().passo, "ok") << r.testo();
        EXPECT_EQ(r.record.back().testo, c.risolto) << r.testo();
    }
}

// Una cartella nuova mentre l'utente del sito scambia la cartella di root
// "chiusa" (700, con un file) con ogni nome che vede nascere (il nome chiesto, i
// temporanei), con mkdir rallentato: "chiusa" non prende mai il proprietario né
// il modo del genitore.
TEST_F(PassiSicuri, CartellaNuovaMaiAUnaScambiata) {
    fs::create_directories(sito + "/chiusa");
    prove::scrivi_file(sito + "/chiusa/dentro", "d");
    sh("chmod 700 " + q(sito + "/chiusa"));
    const int chiusa = ::open((sito + "/chiusa").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(chiusa, 0);
    const std::string attacco = segno_unico("scambia");
    prove::scrivi_file(radice + "/" + attacco, "");
    std::thread scambio([&] {
        prove::esegui_locale(
            "cd " + q(sito) + " && exec sudo -u " + q(utente_sito) +
            " perl -e 'sub scambia { my ($x, $y) = (@_, \"chiusa\"); syscall(316, -100, $x, -100, $y, 2) == 0 }"
            " while (-e $ARGV[0]) { opendir(my $d, \".\");"
            " for (grep { $_ eq \"nuova\" || /^\\.ormeggio-tmp-/ } readdir $d) { exit if scambia($_) } }' " +
            q(radice + "/" + attacco));
    });
    Sessione s(true);
    prove::RispostaPassi r;
    {
        Rallentatore lento(s, "mkdir,mkdirat");
        r = chiedi(s, {"cartelle", sito + "/nuova"}, 20);
    }
    fs::remove(radice + "/" + attacco);
    scambio.join();
    struct stat st {};
    ASSERT_EQ(::fstat(chiusa, &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << r.testo();
    EXPECT_EQ(st.st_mode & 07777, 0700u) << r.testo();
    EXPECT_EQ(prove::leggi_file("/proc/self/fd/" + std::to_string(chiusa) + "/dentro"), "d");
    EXPECT_NE(r.di(0).passo, "creata") << r.testo();
    ::close(chiusa);
}

// Un caricamento ucciso dalla scadenza del client a metà della copia lascia il
// suo temporaneo di root nel sito; "pulisci" lo toglie (non finché la richiesta
// è viva), ma non toglie ciò che l'utente del sito mette al suo nome.
TEST_F(PassiSicuri, TemporaneiDiRichiesteUccise) {
    sh("truncate -s 4G " + q(locale + "/grande") + " " + q(locale + "/grande2"));
    prove::scrivi_file(sito + "/di-root", "di root");
    sh("chmod 600 " + q(sito + "/di-root"));
    Sessione s(true);
    for (const bool scambiato : {false, true}) {
        const std::string sorgente = locale + (scambiato ? "/grande2" : "/grande");
        prove::RispostaPassi r;
        std::thread carica([&] {
            r = chiedi(s, {"colloca", sorgente, sito, "g.bin", "", "", "", "", ""}, 3);
        });
        std::vector<std::string> t;
        ASSERT_TRUE(prove::attendi([&] { return !(t = temporanei(sito)).empty(); }));
        auto fermi = prove::ferma_processi_in(sito);
        // Ancora viva (ferma): il suo temporaneo resta.
        auto p = chiedi(s, {"pulisci"});
        EXPECT_TRUE(p.record.empty()) << p.testo();
        EXPECT_TRUE(fs::exists(t[0]));
        carica.join();
        EXPECT_FALSE(r.codice) << r.testo();
        prove::riprendi_processi(fermi);
        ASSERT_TRUE(fs::exists(t[0]));
        if (scambiato)
            come_sito("cd " + q(sito) + " && mv " + q(t[0]) + " preso && mv di-root " + q(t[0]));
        p = chiedi(s, {"pulisci"});
        if (!scambiato) {
            EXPECT_EQ(p.di(0).passo, "tolto") << p.testo();
            EXPECT_EQ(p.di(0).testo, t[0]);
            EXPECT_FALSE(fs::exists(t[0]));
        } else {
            EXPECT_EQ(p.di(0).passo, "errore") << p.testo();
            EXPECT_EQ(prove::leggi_file(t[0]), "di root");
            EXPECT_EQ(prove::attributi(t[0]), "root:root 600\n");
        }
        EXPECT_FALSE(fs::exists(sito + "/g.bin"));
    }
    EXPECT_TRUE(chiedi(s, {"pulisci"}).record.empty());
}

// Nessun processo sopravvive alla connessione né all'agente: una lettura senza
// fine (come root) finisce quando la connessione cade; il programma di una
// richiesta muore se l'agente è ucciso.
TEST_F(PassiSicuri, NessunFiglioSopravvive) {
    const std::string lettore = segno_unico("lettore");
    {
        Sessione s(true);
        std::thread richiesta([&] {
            chiedi(s, {"sh", "cat /dev/zero | sh -c 'cat >/dev/null; :' " + q(lettore)}, 600);
        });
        ASSERT_TRUE(prove::attendi([&] { return !processi_con(lettore).empty(); }));
        prove::taglia_connessioni();
        richiesta.join();
        EXPECT_TRUE(prove::attendi([&] { return processi_con(lettore).empty(); }))
            << processi_con(lettore).size();
    }
    const std::string dormiente = segno_unico("dormiente");
    Sessione s(true);
    std::thread richiesta([&] {
        chiedi(s, {"sh", "exec perl -e 'sleep 600' " + q(dormiente)}, 600);
    });
    std::vector<int> p;
    ASSERT_TRUE(prove::attendi([&] { return !(p = processi_con(dormiente)).empty(); }));
    ASSERT_EQ(::kill(padre_di(p[0]), SIGKILL), 0);
    richiesta.join();
    EXPECT_TRUE(prove::attendi([&] { return processi_con(dormiente).empty(); }));
}

// Nomi che un controllo con "$" lascerebbe passare (un a capo in fondo), nomi di
// più componenti nel caricamento; e il temporaneo che l'utente del sito sposta
// durante la copia non resta sotto il nome che gli ha dato.
TEST_F(PassiSicuri, NomiEResiduiDiUnoScambio) {
    Sessione s(true);
    const std::string lavoro = "1234567890-0123456789abcdef";
    const std::string versioni = "/var/lib/ormeggio/versioni/" +
                                 prove::esegui_locale("id -u " + q(fatto_ssh("UTENTE")) + " | tr -d '\\n'");
    fs::remove_all(versioni + "/" + lavoro + "\n");
    auto r = chiedi(s, {"versioni", "apri", lavoro + "\n", "descrizione"});
    EXPECT_NE(r.codice, 0) << r.testo();
    EXPECT_FALSE(fs::exists(versioni + "/" + lavoro + "\n"));
    fs::remove_all(versioni + "/" + lavoro + "\n");
    std::vector<std::string> argomenti{"colloca"};
    const std::string nomi[] = {"..", ".", "", "sotto/x", "../fuori"};
    for (const auto& n : nomi) {
        prove::scrivi_file(locale + "/s", "s");
        argomenti.insert(argomenti.end(), {locale + "/s", sito, n, "", "", "", "", ""});
    }
    r = chiedi(s, argomenti);
    for (size_t i = 0; i < std::size(nomi); ++i) {
        EXPECT_EQ(r.di(i).passo, "cartella") << r.testo();
        EXPECT_NE(r.di(i).testo.find("!nome"), std::string::npos) << r.testo();
    }
    EXPECT_TRUE(fs::is_empty(sito));
    EXPECT_FALSE(fs::exists(radice + "/fuori"));

    sh("truncate -s 512M " + q(locale + "/grande"));
    prove::RispostaPassi c;
    std::thread carica([&] {
        c = chiedi(s, {"colloca", locale + "/grande", sito, "g.bin", "", "", "", "", ""}, 120);
    });
    std::vector<std::string> t;
    ASSERT_TRUE(prove::attendi([&] { return !(t = temporanei(sito)).empty(); }));
    auto fermi = prove::ferma_processi_in(sito);
    come_sito("cd " + q(sito) + " && mv " + q(t[0]) + " g.moved && echo mio > " + q(t[0]));
    prove::riprendi_processi(fermi);
    carica.join();
    EXPECT_EQ(c.di(0).passo, "sostituzione") << c.testo();
    EXPECT_FALSE(fs::exists(sito + "/g.moved"));
    EXPECT_FALSE(fs::exists(sito + "/g.bin"));
    EXPECT_EQ(prove::leggi_file(t[0]), "mio\n");
}

// La connessione cade durante un caricamento di due file: il file che l'agente
// ha in mano arriva intero al suo nome (mai un temporaneo lasciato a metà), il
// secondo non parte, e poi non resta nessun processo nel sito.
TEST_F(PassiSicuri, ConnessioneCadutaDuranteUnCaricamento) {
    sh("truncate -s 256M " + q(locale + "/grande"));
    prove::scrivi_file(locale + "/piccolo", "p");
    auto nel_sito = [&] {
        std::vector<int> p;
        std::error_code ec;
        for (const auto& v : fs::directory_iterator("/proc", ec)) {
            const auto cwd = fs::read_symlink(v.path() / "cwd", ec);
            if (!ec && cwd.string().starts_with(sito)) p.push_back(std::stoi(v.path().filename()));
        }
        return p;
    };
    {
        Sessione s(true);
        std::thread carica([&] {
            chiedi(s, {"colloca", locale + "/grande", sito, "g.bin", "", "", "", "", "",  //
                       locale + "/piccolo", sito, "p.txt", "", "", "", "", ""});
        });
        ASSERT_TRUE(prove::attendi([&] { return !temporanei(sito).empty(); }));
        auto fermi = prove::ferma_processi_in(sito);
        ASSERT_EQ(fermi.size(), 1u);
        prove::taglia_connessioni();
        // L'agente ha visto la connessione chiusa e ha chiesto alla richiesta di fermarsi.
        EXPECT_TRUE(prove::attendi([&] {
            const std::string s = prove::leggi_file("/proc/" + std::to_string(fermi[0]) + "/status");
            const size_t k = s.find("ShdPnd:\t");
            return k != std::string::npos && (std::stoull(s.substr(k + 8, 16), nullptr, 16) & (1u << 14));
        }));
        prove::riprendi_processi(fermi);
        carica.join();
    }
    EXPECT_TRUE(prove::attendi([&] { return nel_sito().empty(); }));
    EXPECT_EQ(fs::file_size(sito + "/g.bin"), 256u << 20);
    EXPECT_FALSE(fs::exists(sito + "/p.txt"));
    EXPECT_TRUE(temporanei(sito).empty());
    EXPECT_TRUE(fs::exists(locale + "/piccolo"));
}
