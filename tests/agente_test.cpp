// etichetta: ssh
// I passi con sudo in una cartella che un altro account del server può scrivere
// (il "sito" di un utente del server): collegamenti piantati prima del passo o
// fra due passi non fanno cambiare a root nessun file fuori dalla selezione, e
// ogni passo rifiutato dice perché. E un lavoro costa lo stesso numero di comandi
// con sudo, con dieci cartelle o con cinquanta.
#include "remote/agente.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "browser/caricamento.h"
#include "browser/scaricamento.h"
#include "remote/comandi_raggruppati.h"
#include "remote/permessi.h"
#include "base/quotatura.h"
#include "remote/registro.h"
#include "supporto/passi_sicuri.h"
#include "supporto/sessione_trasferimenti.h"
#include "supporto/supporto.h"

using namespace ormeggio;
using prove::fatto_ssh;
namespace fs = std::filesystem;

namespace {

using prove::attributi;
using prove::chiedi;
using prove::identita;
using prove::PassiSicuri;
using prove::Sessione;
using prove::sh;

std::string sha256(const std::string& contenuto) {
    return prove::esegui_locale("printf %s " + q(contenuto) + " | sha256sum | cut -c1-64 | tr -d '\\n'");
}

}  // namespace

// I nomi dei temporanei accanto alla destinazione non si indovinano: collegamenti
// piantati prima con i nomi di processo e contatore non ricevono nulla, e il file
// arriva con proprietario e modo chiesti (quelli del file che sostituisce).
TEST_F(PassiSicuri, CaricamentoConCollegamentiPiantatiPrima) {
    prove::scrivi_file(sito + "/config.php", "vecchio");
    sh("chown " + q(utente_sito) + ":www-data " + q(sito + "/config.php") + " && chmod 640 " +
       q(sito + "/config.php"));
    for (int k = 0; k < 50; ++k)
        pianta(segreto, sito + "/.ormeggio-tmp-" + std::to_string(::getpid()) + "-" +
                            std::to_string(k) + "-config.php");
    prove::scrivi_file(locale + "/config.php", "nuovo");
    Sessione s(true);
    auto r = chiedi(s, {"colloca", locale + "/config.php", sito, "config.php", utente_sito,
                        "www-data", "640", "", ""});
    EXPECT_EQ(r.di(0).passo, "ok") << r.testo();
    EXPECT_EQ(r.di(0).testo, sha256("nuovo"));
    EXPECT_EQ(prove::leggi_file(sito + "/config.php"), "nuovo");
    EXPECT_EQ(attributi(sito + "/config.php"), utente_sito + ":www-data 640\n");
    segreto_intatto();
    size_t nostri = 0;
    for (const auto& v : fs::directory_iterator(sito))
        if (!fs::is_symlink(v.symlink_status()) &&
            v.path().filename().string().starts_with(".ormeggio-tmp"))
            ++nostri;
    EXPECT_EQ(nostri, 0u);
}

// Una cartella di destinazione che è un collegamento dell'utente del sito verso
// una cartella di root: nessun file ci arriva attraverso, e il rifiuto lo dice.
TEST_F(PassiSicuri, CartellaScambiataConUnCollegamento) {
    pianta(cartella_root, sito + "/nuova");
    prove::scrivi_file(locale + "/x.php", "x");
    Sessione s(true);
    auto r = chiedi(s, {"colloca", locale + "/x.php", sito + "/nuova", "x.php", "", "", "", "", ""});
    EXPECT_EQ(r.di(0).passo, "cartella") << r.testo();
    EXPECT_NE(testo_agente(r.di(0).testo).find("collegamento"), std::string::npos) << r.testo();
    EXPECT_FALSE(fs::exists(cartella_root + "/x.php"));
    // Creare la cartella: la strada passa per il collegamento, e si ferma lì.
    r = chiedi(s, {"cartelle", sito + "/nuova", sito + "/nuova/sotto"});
    for (size_t i : {0, 1}) {
        EXPECT_EQ(r.di(i).passo, "cartella") << r.testo();
        EXPECT_NE(r.di(i).testo.find("!collegamento"), std::string::npos) << r.testo();
    }
    EXPECT_FALSE(fs::exists(cartella_root + "/sotto"));
    segreto_intatto();
    // Una cartella nuova prende proprietario, gruppo e modo (senza scrittura per
    // gli altri) della cartella sopra.
    r = chiedi(s, {"cartelle", sito + "/vera", sito + "/vera/sotto"});
    EXPECT_EQ(r.di(0).passo, "creata") << r.testo();
    EXPECT_EQ(r.di(1).passo, "creata") << r.testo();
    EXPECT_EQ(attributi(sito + "/vera/sotto"), utente_sito + ":" + utente_sito + " 775\n");
}

// Una destinazione che l'utente del sito ha fatto diventare un collegamento a un
// programma di root con setuid: il collegamento lascia il posto a un file nuovo con
// gli attributi chiesti, non con proprietario e modo di ciò a cui puntava.
TEST_F(PassiSicuri, CaricamentoSuUnCollegamentoPiantato) {
    const std::string programma = radice + "/programma";
    prove::scrivi_file(programma, "di root");
    sh("chmod 4755 " + q(programma));
    pianta(programma, sito + "/run.cgi");
    prove::scrivi_file(locale + "/run.cgi", "nuovo");
    Sessione s(true);
    auto r = chiedi(s, {"colloca", locale + "/run.cgi", sito, "run.cgi", utente_sito, utente_sito,
                        "664", "", ""});
    EXPECT_EQ(r.di(0).passo, "ok") << r.testo();
    EXPECT_FALSE(fs::is_symlink(sito + "/run.cgi"));
    EXPECT_EQ(prove::leggi_file(sito + "/run.cgi"), "nuovo");
    EXPECT_EQ(attributi(sito + "/run.cgi"), utente_sito + ":" + utente_sito + " 664\n");
    EXPECT_EQ(prove::leggi_file(programma), "di root");
    EXPECT_EQ(attributi(programma), "root:root 4755\n");
    segreto_intatto();
}

// Senza sudo l'agente lavora con i diritti dell'utente: un file o una cartella
// suoi che nessuno può leggere (modo 000) cambiano modo come con chmod, sempre
// senza passare da un collegamento.
TEST_F(PassiSicuri, SenzaSudoModiDiVociIlleggibili) {
    fs::create_directories(sito + "/buia/chiusa");
    prove::scrivi_file(sito + "/chiuso", "x");
    prove::scrivi_file(sito + "/buia/dentro", "y");
    sh("chown -R " + q(utente_sito) + ": " + q(sito) + " && chmod 000 " + q(sito + "/chiuso") +
       " " + q(sito + "/buia/dentro") + " " + q(sito + "/buia/chiusa"));
    const std::string chiuso = identita(sito + "/chiuso");
    Sessione s(false, utente_sito, fatto_ssh("PASSWORD_SENZA_SUDO"));
    auto r = chiedi(s, {"attributi", sito + "/chiuso", chiuso, "", "", "640", "0"});
    EXPECT_EQ(r.di(0).passo, "ok") << r.testo();
    EXPECT_EQ(prove::modo(sito + "/chiuso"), 0640u);
    r = chiedi(s, {"attributi", sito + "/buia", identita(sito + "/buia"), "", "", "750", "1"});
    EXPECT_EQ(r.di(0).passo, "ok") << r.testo();
    EXPECT_EQ(prove::modo(sito + "/buia/dentro"), 0750u);
    EXPECT_EQ(prove::modo(sito + "/buia/chiusa"), 0750u);
    // Un collegamento piantato al posto di una voce illeggibile resta tale.
    pianta(segreto, sito + "/chiuso");
    r = chiedi(s, {"attributi", sito + "/chiuso", chiuso, "", "", "777", "0"});
    EXPECT_EQ(r.di(0).passo, "errore") << r.testo();
    EXPECT_NE(testo_agente(r.di(0).testo).find("collegamento"), std::string::npos) << r.testo();
    segreto_intatto();
}

// Modi rimessi voce per voce (un "Reverse") dopo che un file fotografato è
// diventato un collegamento a un file di root: il file di root non cambia, il
// rifiuto lo dice, le altre voci tornano com'erano.
TEST_F(PassiSicuri, RipristinoDopoUnCollegamentoPiantato) {
    prove::scrivi_file(sito + "/a.jpg", "img");
    prove::scrivi_file(sito + "/b.jpg", "img");
    sh("chown " + q(utente_sito) + ": " + q(sito + "/a.jpg") + " " + q(sito + "/b.jpg") +
       " && chmod 666 " + q(sito + "/a.jpg") + " " + q(sito + "/b.jpg"));
    const std::string a = identita(sito + "/a.jpg"), b = identita(sito + "/b.jpg"),
                      c = identita(sito);
    Sessione s(true);
    auto r = chiedi(s, {"attributi", sito, c, "", "", "755", "1"});
    ASSERT_EQ(r.di(0).passo, "ok") << r.testo();
    EXPECT_EQ(prove::modo(sito + "/a.jpg"), 0755u);
    pianta(segreto, sito + "/a.jpg");
    r = chiedi(s, {"attributi", sito + "/a.jpg", a, "", "", "666", "0",  //
                   sito + "/b.jpg", b, "", "", "666", "0",               //
                   sito, c, "", "", "777", "0"});
    EXPECT_EQ(r.di(0).passo, "errore") << r.testo();
    EXPECT_NE(testo_agente(r.di(0).testo).find("a.jpg"), std::string::npos) << r.testo();
    EXPECT_EQ(r.di(1).passo, "ok") << r.testo();
    EXPECT_EQ(r.di(2).passo, "ok") << r.testo();
    EXPECT_EQ(prove::modo(sito + "/b.jpg"), 0666u);
    EXPECT_EQ(prove::modo(sito), 0777u);
    segreto_intatto();
    // Un cambio di modo o di proprietario chiesto per il collegamento stesso non
    // passa a ciò a cui punta.
    const std::string l = identita(sito + "/a.jpg");
    r = chiedi(s, {"attributi", sito + "/a.jpg", l, "", "", "777", "0",  //
                   sito + "/a.jpg", l, "www-data", "www-data", "", "0"});
    for (size_t i : {0, 1}) {
        EXPECT_EQ(r.di(i).passo, "errore") << r.testo();
        EXPECT_NE(testo_agente(r.di(i).testo).find("collegamento"), std::string::npos) << r.testo();
    }
    segreto_intatto();
}

// L'eliminazione con sudo dopo che una cartella lungo la strada è diventata un
// collegamento verso un altro albero: l'altro albero resta.
TEST_F(PassiSicuri, EliminazioneAttraversoUnGenitoreScambiato) {
    fs::create_directories(sito + "/tmp/cache");
    sh("chown -R " + q(utente_sito) + ": " + q(sito + "/tmp"));
    const std::string cache = identita(sito + "/tmp/cache");
    pianta(cartella_root, sito + "/tmp");
    Sessione s(true);
    auto r = chiedi(s, {"elimina", sito + "/tmp/cache", cache});
    EXPECT_EQ(r.di(0).passo, "errore") << r.testo();
    EXPECT_NE(testo_agente(r.di(0).testo).find("collegamento di un altro account"), std::string::npos)
        << r.testo();
    segreto_intatto();
    EXPECT_TRUE(fs::exists(cartella_root + "/cache"));
    // Un file elencato che nel frattempo è diventato una cartella di root (l'utente
    // del sito ha rinominato al suo posto un'altra cartella): resta, e si dice perché.
    prove::scrivi_file(sito + "/vecchio", "v");
    const std::string vecchio = identita(sito + "/vecchio");
    fs::remove(sito + "/vecchio");
    fs::create_directories(sito + "/vecchio/dentro");
    prove::scrivi_file(sito + "/vecchio/dentro/tieni", "t");
    sh("chown -R root: " + q(sito + "/vecchio") + " && chmod -R go-w " + q(sito + "/vecchio"));
    for (const std::string& id : {vecchio, std::string(":f")}) {
        r = chiedi(s, {"elimina", sito + "/vecchio", id});
        EXPECT_EQ(r.di(0).passo, "errore") << r.testo();
        EXPECT_NE(testo_agente(r.di(0).testo).find("non è più la voce elencata"), std::string::npos)
            << r.testo();
        EXPECT_EQ(prove::leggi_file(sito + "/vecchio/dentro/tieni"), "t");
    }
    // Una voce raggiunta per una strada pulita se ne va.
    fs::create_directories(sito + "/vera/cache");
    prove::scrivi_file(sito + "/vera/cache/f", "");
    sh("chown -R root: " + q(sito + "/vera") + " && chmod 755 " + q(sito + "/vera"));
    r = chiedi(s, {"elimina", sito + "/vera/cache", identita(sito + "/vera/cache")});
    EXPECT_EQ(r.di(0).passo, "ok") << r.testo();
    EXPECT_FALSE(fs::exists(sito + "/vera/cache"));
    EXPECT_TRUE(fs::is_empty(sito + "/vera"));
}

// Rinomina con sudo nel sito dell'altro account: un nome nuovo che esiste (file,
// cartella, collegamento piantato verso un file di root) non si sostituisce mai;
// un collegamento si rinomina come tale; nomi ostili arrivano come sono; una
// cartella lungo la strada scambiata con un collegamento ferma tutto.
TEST_F(PassiSicuri, RinominaSenzaSostituireNeSeguire) {
    prove::scrivi_file(sito + "/a.php", "a");
    prove::scrivi_file(sito + "/b.php", "b");
    fs::create_directories(sito + "/dir");
    pianta(segreto, sito + "/trappola");
    const std::string a = identita(sito + "/a.php");
    Sessione s(true);
    struct Caso {
        std::string nuovo;
        const char* errore;  // nullptr: riesce
    } casi[] = {
        {"b.php", "esiste già"},     {"dir", "esiste già"},
        {"trappola", "esiste già"},  {"../fuori", "nome non valido"},
        {"..", "nome non valido"},   {"", "nome non valido"},
        {"-x", nullptr},             {"$(id)", nullptr},
        {"riga\nnuova", nullptr},    {"a.php", nullptr},
    };
    std::string attuale = "a.php";
    for (const auto& c : casi) {
        auto r = chiedi(s, {"rinomina", sito + "/" + attuale, a, c.nuovo});
        if (c.errore) {
            EXPECT_EQ(r.di(0).passo, "errore") << c.nuovo << ": " << r.testo();
            EXPECT_NE(testo_agente(r.di(0).testo).find(c.errore), std::string::npos) << r.testo();
        } else {
            ASSERT_EQ(r.di(0).passo, "ok") << c.nuovo << ": " << r.testo();
            EXPECT_FALSE(fs::exists(sito + "/" + attuale));
            attuale = c.nuovo;
        }
        EXPECT_EQ(prove::leggi_file(sito + "/" + attuale), "a") << c.nuovo;
        EXPECT_EQ(prove::leggi_file(sito + "/b.php"), "b");
        segreto_intatto();
    }
    EXPECT_FALSE(fs::exists(radice + "/fuori"));
    // Un collegamento si rinomina come collegamento: ciò a cui punta non si sposta.
    auto r = chiedi(s, {"rinomina", sito + "/trappola", identita(sito + "/trappola"), "t2"});
    EXPECT_EQ(r.di(0).passo, "ok") << r.testo();
    EXPECT_TRUE(fs::is_symlink(sito + "/t2"));
    segreto_intatto();
    // La voce non è più quella elencata (un'altra cartella, o un altro tipo): resta.
    for (const std::string& id : {identita(sito + "/b.php"), std::string(":f")}) {
        r = chiedi(s, {"rinomina", sito + "/dir", id, "d2"});
        EXPECT_EQ(r.di(0).passo, "errore") << r.testo();
        EXPECT_TRUE(fs::is_directory(sito + "/dir"));
    }
    // La cartella della voce diventata un collegamento verso una cartella di root.
    fs::create_directories(cartella_root + "/conf");
    pianta(cartella_root, sito + "/dir");
    r = chiedi(s, {"rinomina", sito + "/dir/conf", identita(cartella_root + "/conf"), "preso"});
    EXPECT_EQ(r.di(0).passo, "errore") << r.testo();
    EXPECT_NE(testo_agente(r.di(0).testo).find("collegamento di un altro account"), std::string::npos)
        << r.testo();
    EXPECT_TRUE(fs::is_directory(cartella_root + "/conf"));
    segreto_intatto();
}

// Cartella nuova: attributi del genitore (proprietario, gruppo, modo), un nome
// che c'è già resta com'è; fotografia di un file e dei suoi rifiuti.
TEST_F(PassiSicuri, CartellaNuovaEFotografia) {
    const std::string padre = radice + "/padre";
    fs::create_directories(padre);
    sh("chown root:www-data " + q(padre) + " && chmod 2750 " + q(padre));
    Sessione s(true);
    prove::scrivi_file(padre + "/f", "contenuto\n");
    auto r = chiedi(s, {"cartelle", padre + "/$(id) -x", padre + "/$(id) -x", padre + "/f"});
    EXPECT_EQ(r.di(0).passo, "creata") << r.testo();
    EXPECT_EQ(attributi(padre + "/$(id) -x"), "root:www-data 2750\n");
    EXPECT_EQ(r.di(1).passo, "esiste") << r.testo();
    EXPECT_EQ(r.di(2).passo, "non_cartella") << r.testo();
    EXPECT_TRUE(fs::is_regular_file(padre + "/f"));

    pianta(segreto, sito + "/finto");
    r = chiedi(s, {"stato", padre + "/f", padre + "/manca", sito + "/finto", padre});
    ASSERT_EQ(r.di(0).passo, "ok") << r.testo();
    struct stat st {};
    ASSERT_EQ(::stat((padre + "/f").c_str(), &st), 0);
    EXPECT_EQ(r.di(0).testo, "10 " + std::to_string(st.st_mtime) + " " + sha256("contenuto\n"));
    EXPECT_EQ(r.di(1).passo, "assente") << r.testo();
    EXPECT_EQ(r.di(2).passo, "errore") << r.testo();
    EXPECT_NE(testo_agente(r.di(2).testo).find("collegamento"), std::string::npos) << r.testo();
    EXPECT_EQ(r.di(3).passo, "errore") << r.testo();
}

// I segni che separano gli esiti dei passi raggruppati non compaiono negli
// argomenti di nessun processo del server (che ogni utente può leggere), e il
// contenuto di un file non può imitare l'esito di un altro passo.
TEST_F(PassiSicuri, EsitiRaggruppatiNonSiImitano) {
    Sessione s(true);
    std::string processi;
    std::thread lavoro([&] {
        auto esiti = esegui_raggruppati(*s.remoto, {"sleep 2; echo fatto", "echo secondo"});
        ASSERT_EQ(esiti.size(), 2u);
        EXPECT_EQ(esiti[0].uscita, "fatto\n");
        EXPECT_EQ(esiti[1].uscita, "secondo\n");
    });
    ASSERT_TRUE(prove::attendi([&] {
        processi = prove::esegui_locale("ps -eo args");
        return processi.find("\nsleep 2") != std::string::npos;
    }));
    lavoro.join();
    EXPECT_EQ(processi.find("ormeggio-esito"), std::string::npos) << processi;
    // Un file che contiene ciò che un passo stamperebbe resta contenuto.
    prove::scrivi_file(sito + "/falso", "\normeggio-esito-0000000000000000-1 0\n");
    auto esiti = esegui_raggruppati(*s.remoto, {"cat -- " + q(sito + "/falso"), "(exit 3)"});
    EXPECT_EQ(esiti[0].uscita, "\normeggio-esito-0000000000000000-1 0\n");
    EXPECT_EQ(esiti[1].codice, 3);
}

// Senza perl (niente agente) lo script dei passi raggruppati sta negli argomenti
// di sh, che ogni utente del server legge: un file che imita i segni visti lì
// resta contenuto del suo passo, e il passo dopo tiene la sua uscita.
TEST_F(PassiSicuri, SenzaPerlEsitiRaggruppatiNonSiImitano) {
    const std::string utente = fatto_ssh("UTENTE_SENZA_FIND");
    const std::string cartella =
        fatto_ssh("CASA_SENZA_FIND") + "/raggruppati-" + std::to_string(::getpid());
    fs::create_directories(cartella);
    prove::scrivi_file(cartella + "/vero", "vero\n");
    sh("chown -R " + q(utente) + ": " + q(cartella) + " && chmod 700 " + q(cartella));
    const std::string falso = sito + "/falso", via = sito + "/via";
    prove::scrivi_file(falso, "");
    Sessione s(false, utente, fatto_ssh("PASSWORD_SENZA_FIND"));
    std::vector<EsitoPasso> esiti;
    // Il primo passo attende il segnale dell'attacco: la gara è decisa prima.
    std::thread lavoro([&] {
        esiti = esegui_raggruppati(
            *s.remoto, {"while [ ! -e " + q(via) + " ]; do sleep 0.1; done; cat -- " + q(falso),
                        "cat -- " + q(cartella + "/vero")});
    });
    std::string segno;
    EXPECT_TRUE(prove::attendi([&] {
        const std::string processi = prove::esegui_locale("ps -eo args");
        const size_t k = processi.find("ormeggio-esito-");
        if (k == std::string::npos || processi.size() < k + 31) return false;
        segno = processi.substr(k, 31);
        return true;
    }));
    const std::string imitato = "\n" + segno + "-0 0\nimitato\n" + segno + "-1 0\n";
    prove::scrivi_file(falso, imitato);
    prove::scrivi_file(via, "");
    lavoro.join();
    ASSERT_EQ(esiti.size(), 2u);
    EXPECT_EQ(esiti[0].uscita, imitato);
    EXPECT_EQ(esiti[0].codice, 0);
    EXPECT_EQ(esiti[1].uscita, "vero\n");
    EXPECT_EQ(esiti[1].codice, 0);
    fs::remove_all(cartella);
}

// Una richiesta con centinaia di migliaia di argomenti (il ripristino dei modi di
// un albero grande, il caricamento di migliaia di file) si legge in un tempo che
// cresce con la sua misura, non con il suo quadrato: arriva ben prima della
// scadenza, e l'agente intanto risponde alle altre.
TEST_F(PassiSicuri, RichiestaConMoltiArgomenti) {
    Sessione s(true);
    std::vector<std::string> argomenti{"eco"};
    std::string atteso;
    for (int k = 0; k < 400000; ++k) {
        argomenti.push_back("argomento-" + std::to_string(k) + ",");
        atteso += argomenti.back();
    }
    auto r = s.remoto->chiedi_agente(argomenti, "eco", std::nullopt, 20);
    EXPECT_EQ(r.guasto.value_or(""), "");
    EXPECT_EQ(r.codice, 0);
    EXPECT_TRUE(r.uscita == atteso) << r.uscita.size() << " byte invece di " << atteso.size();
    auto dopo = s.remoto->chiedi_agente({"eco", "ancora"}, "eco");
    EXPECT_EQ(dopo.uscita, "ancora");
}

// Una richiesta che chiude le sue uscite e resta viva non ferma l'agente: le
// altre rispondono, e il suo codice arriva quando finisce.
TEST_F(PassiSicuri, RichiestaCheChiudeLeUsciteNonFermaLeAltre) {
    Sessione s(true);
    const std::string pronta = sito + "/pronta", via = sito + "/via";
    RispostaAgente prima;
    std::thread lavoro([&] {
        prima = s.remoto->chiedi_agente(
            {"sh", "exec >/dev/null 2>&1; : >" + q(pronta) + "; while [ ! -e " + q(via) +
                       " ]; do sleep 0.1; done; exit 4"},
            "attesa");
    });
    EXPECT_TRUE(prove::attendi([&] { return fs::exists(pronta); }));
    auto altra = s.remoto->chiedi_agente({"eco", "altra"}, "eco", std::nullopt, 5);
    EXPECT_EQ(altra.guasto.value_or(""), "");
    EXPECT_EQ(altra.uscita, "altra");
    prove::scrivi_file(via, "");
    lavoro.join();
    EXPECT_EQ(prima.codice, 4) << prima.guasto.value_or("");
}

// Un rifiuto dell'agente diventa una frase anche quando il percorso davanti o il
// nome (scelti da chi scrive nel sito) contengono un punto esclamativo.
TEST(TestoAgente, RifiutiConNomiQualsiasi) {
    const std::pair<std::string, std::string> casi[] = {
        {"!sostituito\tx\t", "x è stato sostituito da un altro durante il lavoro: non lo tocco"},
        {"/s/wow!.jpg: !collegamento_finale\twow!.jpg\t",
         "/s/wow!.jpg: wow!.jpg è un collegamento: non cambio ciò a cui punta"},
        {"/s/a!b: !errno\tc!d\tPermission denied", "/s/a!b: c!d: Permission denied"},
        {"rm: cannot remove 'x!': Permission denied", "rm: cannot remove 'x!': Permission denied"},
    };
    for (const auto& [testo, atteso] : casi) EXPECT_EQ(testo_agente(testo), atteso) << testo;
}

// Lo stesso lavoro di caricamento con 10 cartelle selezionate o con 40 (in una
// cartella nuova): lo stesso numero di comandi con sudo nel registro.
TEST_F(PassiSicuri, ComandiConSudoNonCresconoConLeCartelle) {
    auto conta = [&](int cartelle) -> size_t {
        const std::string base = locale + "/albero" + std::to_string(cartelle);
        for (int c = 0; c < cartelle; ++c)
            fs::create_directories(base + "/c" + std::to_string(c));
        for (int c = 0; c < cartelle; ++c)
            for (int f = 0; f < 3; ++f)
                prove::scrivi_file(base + "/c" + std::to_string(c) + "/f" + std::to_string(f),
                                   std::to_string(c * 10 + f));
        Sessione s(true);
        const size_t prima = prove::righe_file(registro::FILE_REGISTRO()).size();
        // Le cartelle come selezione di tanti elementi: un lavoro solo.
        std::vector<std::string> selezione;
        for (int c = 0; c < cartelle; ++c) selezione.push_back(base + "/c" + std::to_string(c));
        auto risultati =
            caricamento::carica_selezione(s.tr, selezione, sito + "/" + std::to_string(cartelle), {});
        size_t file = 0;
        for (const auto& r : risultati) {
            if (!std::holds_alternative<std::vector<Esito>>(r)) {
                ADD_FAILURE() << std::get<std::string>(r);
                continue;
            }
            for (const auto& e : std::get<std::vector<Esito>>(r)) {
                EXPECT_EQ(e.stato, "nuovo") << e.errore.value_or("");
                ++file;
            }
        }
        EXPECT_EQ(file, static_cast<size_t>(cartelle * 3));
        size_t con_sudo = 0;
        auto righe = prove::righe_file(registro::FILE_REGISTRO());
        for (size_t i = prima; i < righe.size(); ++i)
            if (righe[i].size() > 25 && righe[i].compare(21, 4, "sudo") == 0) ++con_sudo;
        return con_sudo;
    };
    const size_t dieci = conta(10), quaranta = conta(40);
    EXPECT_EQ(dieci, quaranta);
    EXPECT_LE(dieci, 8u);
}

// Un server senza perl: i passi che cambiano file si fermano con un messaggio che
// dice perché, e nessun passo insicuro prende il loro posto.
TEST_F(PassiSicuri, SenzaPerlNessunaScorciatoia) {
    const std::string utente = fatto_ssh("UTENTE_SENZA_FIND");
    const std::string casa_remota = fatto_ssh("CASA_SENZA_FIND");
    const std::string cartella = casa_remota + "/agente-" + std::to_string(::getpid());
    fs::create_directories(cartella);
    sh("chown " + q(utente) + ": " + q(cartella));
    prove::scrivi_file(locale + "/a.php", "a");
    Sessione s(false, utente, fatto_ssh("PASSWORD_SENZA_FIND"));
    auto esito = caricamento::_carica_file(s.tr, locale + "/a.php", cartella + "/a.php");
    EXPECT_EQ(esito.stato, "errore");
    EXPECT_NE(esito.errore.value_or("").find("perl"), std::string::npos) << esito.errore.value_or("");
    EXPECT_FALSE(fs::exists(cartella + "/a.php"));
    auto errori = permessi::esegui_chmod(*s.remoto, {cartella}, 0700, false);
    ASSERT_EQ(errori.size(), 1u);
    EXPECT_NE(errori[0].find("perl"), std::string::npos) << errori[0];
    EXPECT_EQ(prove::modo(cartella), 0755u);
    fs::remove_all(cartella);
}

// "← Scarica" di un albero di root con 10 sottocartelle o con 40: lo stesso numero
// di comandi con sudo (l'albero intero arriva con un elenco solo).
TEST_F(PassiSicuri, ScaricamentoNonCresceConLeCartelle) {
    auto conta = [&](int cartelle) -> size_t {
        const std::string albero = radice + "/albero" + std::to_string(cartelle);
        for (int c = 0; c < cartelle; ++c)
            for (int f = 0; f < 3; ++f) {
                fs::create_directories(albero + "/c" + std::to_string(c));
                prove::scrivi_file(albero + "/c" + std::to_string(c) + "/f" + std::to_string(f), "x");
            }
        sh("chown -R root:www-data " + q(albero) + " && find " + q(albero) +
           " -type d -exec chmod 2750 {} + && find " + q(albero) + " -type f -exec chmod 640 {} +");
        Sessione s(true);
        const size_t prima = prove::righe_file(registro::FILE_REGISTRO()).size();
        auto errori = Scaricamento(s.tr).scarica({albero}, locale);
        EXPECT_TRUE(errori.empty()) << errori.front();
        for (int c = 0; c < cartelle; ++c)
            EXPECT_EQ(prove::leggi_file(locale + "/albero" + std::to_string(cartelle) + "/c" +
                                        std::to_string(c) + "/f2"),
                      "x");
        size_t con_sudo = 0;
        auto righe = prove::righe_file(registro::FILE_REGISTRO());
        for (size_t i = prima; i < righe.size(); ++i)
            if (righe[i].size() > 25 && righe[i].compare(21, 4, "sudo") == 0) ++con_sudo;
        return con_sudo;
    };
    EXPECT_EQ(conta(10), conta(40));
}
