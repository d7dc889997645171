// etichetta: ssh
// Permessi, proprietà ed eliminazione sul server di prova, con sudo vero. Il server
// è su questo computer: gli alberi si preparano e si controllano dal file system
// locale (le prove girano come root).
#include "remote/permessi.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <map>
#include <thread>

#include "base/quotatura.h"
#include "remote/eliminazione.h"
#include "remote/registro.h"
#include "supporto/supporto.h"

using namespace ormeggio;
using prove::fatto_ssh;
namespace fs = std::filesystem;

namespace {

struct Sessione {
    std::shared_ptr<ssh::Connessione> conn;
    std::unique_ptr<Remoto> remoto;
    explicit Sessione(bool con_sudo, const std::string& utente = fatto_ssh("UTENTE"),
                      const std::string& password = fatto_ssh("PASSWORD"))
        : conn(ssh::Connessione::connetti(prove::parametri_server_prova(utente, password))),
          remoto(std::make_unique<Remoto>(conn, conn->apri_sftp(),
                                          con_sudo ? std::optional<std::string>(password)
                                                   : std::nullopt)) {}
    ~Sessione() { conn->chiudi(); }
    Remoto& operator*() { return *remoto; }
};

void sh(const std::string& comando) {
    int stato = 0;
    prove::esegui_locale(comando, &stato);
    ASSERT_EQ(stato, 0) << comando;
}

unsigned modo_di(const std::string& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0xFFFFFFFF;
    return st.st_mode & 07777;
}

// Tutti i modi dell'albero (senza seguire i collegamenti), per confrontarli.
std::map<std::string, unsigned> modi(const std::string& radice) {
    std::map<std::string, unsigned> r{{radice, modo_di(radice)}};
    for (auto it = fs::recursive_directory_iterator(radice); it != fs::recursive_directory_iterator();
         ++it)
        r[it->path().string()] = modo_di(it->path().string());
    return r;
}

// Un sito di root come quelli veri: cartelle 2750 e file 640 di root:www-data,
// con nomi ostili; solo sudo ci entra.
struct Sito {
    std::string radice;
    std::vector<std::string> ostili = {"con spazio", "apice'doppio\"", "-meno", "a\ncapo",
                                       "$(touch x)"};
    Sito() {
        radice = "/srv/ormeggio-permessi-" + std::to_string(::getpid()) + "-" +
                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
        fs::create_directories(radice + "/sotto/profonda");
        for (const auto& n : ostili) {
            prove::scrivi_file(radice + "/" + n, "x");
            fs::create_directory(radice + "/sotto/" + n);
            prove::scrivi_file(radice + "/sotto/" + n + "/f", "y");
        }
        prove::scrivi_file(radice + "/sotto/profonda/index.php", "<?php");
        sh("chown -R root:www-data " + q(radice) + " && find " + q(radice) +
           " -type d -exec chmod 2750 {} + && find " + q(radice) + " -type f -exec chmod 640 {} +");
    }
    ~Sito() {
        std::error_code ec;
        fs::remove_all(radice, ec);
    }
};

}  // namespace

TEST(Permessi, TestoDelModoEModiPericolosi) {
    EXPECT_EQ(permessi::testo_modo(0755), "755");
    EXPECT_EQ(permessi::testo_modo(0600), "600");
    EXPECT_EQ(permessi::testo_modo(040), "40");
    for (unsigned m : {0777u, 0666u, 0776u, 0766u}) EXPECT_TRUE(permessi::pericoloso(m)) << m;
    for (unsigned m : {0755u, 0600u, 0775u, 0767u}) EXPECT_FALSE(permessi::pericoloso(m)) << m;
}

// 755 ricorsivo con sudo su un sito di root, poi "Reverse": ogni voce torna
// esattamente com'era, nomi ostili compresi, e nessun nome viene eseguito.
TEST(Permessi, RicorsivoEInversoSuUnSitoDiRoot) {
    Sito sito;
    prove::CasaTemporanea casa;
    const auto prima = modi(sito.radice);
    Sessione s(true);

    auto errori = permessi::esegui_chmod(*s, prove::scelte({sito.radice}), 0755, true);
    EXPECT_TRUE(errori.empty()) << errori.front();
    auto foto = (*s)._ultimo_snapshot_permessi.load();
    ASSERT_TRUE(foto);
    EXPECT_EQ(foto->size(), prima.size());
    for (const auto& [p, m] : *foto) {
        ASSERT_TRUE(prima.count(p)) << p;
        EXPECT_EQ(m, prima.at(p) & 0777) << p;
    }
    for (const auto& [p, m] : modi(sito.radice))
        EXPECT_EQ(m & 0777, 0755u) << p;

    errori = permessi::ripristina(*s);
    EXPECT_TRUE(errori.empty()) << errori.front();
    EXPECT_EQ(modi(sito.radice), prima);
    EXPECT_FALSE((*s)._ultimo_snapshot_permessi.load());
    // Nessun "$(touch x)" eseguito: né nella casa dell'utente né nell'albero.
    EXPECT_FALSE(fs::exists(fatto_ssh("CASA") + "/x"));
    EXPECT_FALSE(fs::exists(sito.radice + "/x"));
    EXPECT_FALSE(fs::exists("/x"));

    // Il ripristino raggruppa per modo: una richiesta per modo, le richieste insieme.
    std::vector<std::string> chmod_ripristino;
    for (const auto& riga : prove::righe_file(registro::FILE_REGISTRO()))
        if (riga.find("attributi 750 --") != std::string::npos ||
            riga.find("attributi 640 --") != std::string::npos)
            chmod_ripristino.push_back(riga.find("attributi 750") != std::string::npos ? "750" : "640");
    std::sort(chmod_ripristino.begin(), chmod_ripristino.end());
    EXPECT_EQ(chmod_ripristino, (std::vector<std::string>{"640", "750"}));
}

// 755 ricorsivo su un albero grande, annullato a metà. Il processo sul server si
// sospende appena il lavoro comincia a contare, così "a metà" non dipende dalla
// velocità della macchina; l'annullamento lo uccide. Le voci raggiunte restano
// cambiate, nessuna è un errore, e "Reverse" le riporta com'erano.
TEST(Permessi, RicorsivoAnnullatoAMetaERipristino) {
    const std::string radice = "/srv/ormeggio-annulla-" + std::to_string(::getpid());
    constexpr int CARTELLE = 10, FILE = 1000;
    for (int c = 0; c < CARTELLE; ++c) {
        fs::create_directories(radice + "/c" + std::to_string(c));
        for (int f = 0; f < FILE; ++f)
            prove::scrivi_file(radice + "/c" + std::to_string(c) + "/f" + std::to_string(f), "");
    }
    sh("chown -R root:www-data " + q(radice) + " && find " + q(radice) +
       " -type d -exec chmod 2750 {} + && find " + q(radice) + " -type f -exec chmod 640 {} +");
    const auto prima = modi(radice);
    prove::CasaTemporanea casa;
    Sessione s(true);

    Lavoro lavoro;
    std::vector<std::string> errori;
    std::thread t([&] { errori = permessi::esegui_chmod(*s, prove::scelte({radice}), 0755, true, &lavoro); });
    ASSERT_TRUE(prove::attendi([&] { return lavoro.file_fatti > 0; }, std::chrono::seconds(30)));
    const auto fermati = prove::ferma_processi_in(radice);
    EXPECT_FALSE(fermati.empty());
    const auto premuto = std::chrono::steady_clock::now();
    lavoro.annulla();
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - premuto, std::chrono::seconds(1));
    prove::riprendi_processi(fermati);

    EXPECT_TRUE(errori.empty()) << errori.front();
    EXPECT_EQ(lavoro.file_totali, prima.size());
    size_t cambiate = 0;
    for (const auto& [p, m] : modi(radice)) cambiate += (m & 0777) == 0755;
    EXPECT_GT(cambiate, 0u);
    EXPECT_LT(cambiate, prima.size());
    EXPECT_EQ(lavoro.file_fatti, cambiate);

    ASSERT_TRUE((*s)._ultimo_snapshot_permessi.load());
    errori = permessi::ripristina(*s);
    EXPECT_TRUE(errori.empty()) << errori.front();
    EXPECT_EQ(modi(radice), prima);
    fs::remove_all(radice);
}

// Un collegamento dentro l'albero che punta fuori: né il cambio né il
// ripristino toccano la destinazione.
TEST(Permessi, UnCollegamentoVersoFuoriNonPassaAlChmod) {
    Sito sito;
    prove::CasaTemporanea casa;
    const std::string fuori = sito.radice + "-fuori";
    fs::create_directory(fuori);
    prove::scrivi_file(fuori + "/segreto", "s");
    ::chmod((fuori + "/segreto").c_str(), 0604);
    ::chmod(fuori.c_str(), 0701);
    fs::create_directory_symlink(fuori, sito.radice + "/sotto/verso-fuori");
    fs::create_symlink(fuori + "/segreto", sito.radice + "/segreto-link");
    Sessione s(true);

    EXPECT_TRUE(permessi::esegui_chmod(*s, prove::scelte({sito.radice}), 0777, true).empty());
    EXPECT_EQ(modo_di(fuori), 0701u);
    EXPECT_EQ(modo_di(fuori + "/segreto"), 0604u);
    for (const auto& [p, m] : *(*s)._ultimo_snapshot_permessi.load())
        EXPECT_EQ(p.find("verso-fuori") == std::string::npos &&
                      p.find("segreto-link") == std::string::npos,
                  true)
            << p;
    EXPECT_TRUE(permessi::ripristina(*s).empty());
    EXPECT_EQ(modo_di(fuori), 0701u);
    EXPECT_EQ(modo_di(fuori + "/segreto"), 0604u);
    EXPECT_EQ(modo_di(sito.radice), 02750u);
    fs::remove_all(fuori);
}

// 600 su due file senza scendere; un chmod fallito lascia la fotografia di
// prima; un chown non ne prende e rende tutto www-data:www-data.
TEST(Permessi, SeicentoChmodFallitoEChown) {
    Sito sito;
    prove::CasaTemporanea casa;
    Sessione s(true);
    const std::string a = sito.radice + "/con spazio", b = sito.radice + "/-meno";
    EXPECT_TRUE(permessi::esegui_chmod(*s, prove::scelte({a, b}), 0600, false).empty());
    EXPECT_EQ(modo_di(a), 0600u);
    EXPECT_EQ(modo_di(b), 0600u);
    auto foto = (*s)._ultimo_snapshot_permessi.load();
    ASSERT_TRUE(foto);
    EXPECT_EQ(*foto, (permessi::Fotografia{{a, 0640}, {b, 0640}}));

    auto errori = permessi::esegui_chmod(*s, prove::scelte({sito.radice + "/non-esiste"}), 0755, true);
    ASSERT_EQ(errori.size(), 1u);
    EXPECT_NE(errori[0].find("non-esiste"), std::string::npos) << errori[0];
    EXPECT_EQ((*s)._ultimo_snapshot_permessi.load(), foto);

    EXPECT_TRUE(permessi::esegui_chown(*s, prove::scelte({sito.radice + "/sotto"}), "www-data:www-data").empty());
    EXPECT_EQ((*s)._ultimo_snapshot_permessi.load(), foto);
    for (auto it = fs::recursive_directory_iterator(sito.radice + "/sotto");
         it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        EXPECT_EQ(prove::esegui_locale("stat -c %U:%G " + q(it->path().string())),
                  "www-data:www-data\n")
            << it->path();
    }
    EXPECT_TRUE(permessi::ripristina(*s).empty());
    EXPECT_EQ(modo_di(a), 0640u);
    EXPECT_EQ(modo_di(b), 0640u);
}

// 450 percorsi con un modo solo: una richiesta sola all'agente, una riga di
// registro; un percorso che manca dà un errore che porta il suo nome, e gli
// altri cambiano lo stesso.
TEST(Permessi, MoltiPercorsiInUnaRichiesta) {
    prove::CasaTemporanea casa;
    const std::string radice = prove::cartella_temporanea("molti");
    std::vector<std::string> percorsi;
    for (int i = 0; i < 450; ++i) {
        percorsi.push_back(radice + "/f" + std::to_string(i));
        prove::scrivi_file(percorsi.back(), "");
        ::chmod(percorsi.back().c_str(), 0600);
    }
    sh("chmod 755 " + q(radice));
    Sessione s(true);
    auto cambi = [&](const std::string& modo) {
        std::vector<VoceDaCambiare> v;
        for (const auto& p : percorsi) v.push_back({p, prove::identita_di(p), "", "", modo, false});
        return v;
    };
    auto errori = (*s).attributi_molti(cambi("644"));
    EXPECT_TRUE(errori.empty()) << errori.front();
    for (const auto& p : percorsi) EXPECT_EQ(modo_di(p), 0644u) << p;
    size_t righe = 0;
    for (const auto& riga : prove::righe_file(registro::FILE_REGISTRO()))
        if (riga.find("attributi 644 --") != std::string::npos) ++righe;
    EXPECT_EQ(righe, 1u);

    auto manca = cambi("600");
    manca[420].percorso = radice + "/manca";
    errori = (*s).attributi_molti(manca);
    ASSERT_EQ(errori.size(), 1u);
    EXPECT_EQ(errori[0].rfind(radice + "/manca: ", 0), 0u) << errori[0];
    EXPECT_EQ(modo_di(percorsi[419]), 0600u);
    EXPECT_EQ(modo_di(percorsi[421]), 0600u);
    fs::remove_all(radice);
}

// Ogni eliminazione passa dall'agente, anche quella di una cartella dell'utente
// stesso che il canale SFTP potrebbe togliere: nessun passo per percorso con SFTP.
TEST(Eliminazione, SempreAttraversoLAgente) {
    Sito sito;
    prove::CasaTemporanea casa;
    // Una cartella di root leggibile da tutti: l'utente SSH non può togliere
    // il file, sudo sì; un collegamento a una cartella se ne va da solo.
    const std::string aperta = sito.radice + "-aperta";
    fs::create_directories(aperta + "/bersaglio");
    prove::scrivi_file(aperta + "/bersaglio/tieni", "t");
    prove::scrivi_file(aperta + "/di-root", "r");
    fs::create_directory_symlink(aperta + "/bersaglio", aperta + "/collegamento");
    sh("chmod 777 " + q(aperta) + " && chmod 755 " + q(aperta + "/bersaglio"));
    // Cartella dell'utente con molti file.
    const std::string sua = fatto_ssh("CASA") + "/da-eliminare-" + std::to_string(::getpid());
    fs::create_directories(sua + "/dentro");
    for (int i = 0; i < 300; ++i) prove::scrivi_file(sua + "/dentro/f" + std::to_string(i), "");
    prove::scrivi_file(sua + "/a\ncapo", "");
    sh("chown -R " + q(fatto_ssh("UTENTE")) + ": " + q(sua));
    sh("chmod 755 " + q(aperta + "/bersaglio") + " && chown root: " + q(aperta + "/di-root"));
    // La cartella di root 777 lascia togliere a chiunque: per il caso "solo sudo"
    // il file sta in una cartella di root 755.
    fs::create_directory(aperta + "/chiusa");
    prove::scrivi_file(aperta + "/chiusa/solo-sudo", "");
    sh("chmod 755 " + q(aperta + "/chiusa"));

    Sessione s(true);
    auto errori = eliminazione::elimina(
        *s, prove::scelte({aperta + "/chiusa/solo-sudo", aperta + "/collegamento", sua,
                           sito.radice + "/-meno"}));
    EXPECT_TRUE(errori.empty()) << errori.front();
    EXPECT_FALSE(fs::exists(aperta + "/chiusa/solo-sudo"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(aperta + "/collegamento")));
    EXPECT_TRUE(fs::exists(aperta + "/bersaglio/tieni"));
    EXPECT_FALSE(fs::exists(sua));
    EXPECT_FALSE(fs::exists(sito.radice + "/-meno"));
    // Una richiesta sola all'agente, anche per la cartella che l'utente poteva togliere.
    size_t richieste = 0;
    for (const auto& riga : prove::righe_file(registro::FILE_REGISTRO()))
        if (riga.find("rm -rf -- ") != std::string::npos) {
            ++richieste;
            EXPECT_NE(riga.find("da-eliminare"), std::string::npos) << riga;
        }
    EXPECT_EQ(richieste, 1u);

    // Senza sudo, un file di root: l'agente con i diritti dell'utente non può, una riga sola.
    Sessione semplice(false, fatto_ssh("UTENTE_SENZA_SUDO"), fatto_ssh("PASSWORD_SENZA_SUDO"));
    prove::scrivi_file(aperta + "/chiusa/ancora", "");
    errori = eliminazione::elimina(*semplice, prove::scelte({aperta + "/chiusa/ancora"}));
    ASSERT_EQ(errori.size(), 1u);
    const std::string atteso = aperta + "/chiusa/ancora: ";
    EXPECT_EQ(errori[0].rfind(atteso, 0), 0u) << errori[0];
    EXPECT_GT(errori[0].size(), atteso.size()) << errori[0];
    EXPECT_TRUE(fs::exists(aperta + "/chiusa/ancora"));
    fs::remove_all(aperta);
}

namespace {

// Un sito che scrive l'utente del sito (l'account che l'attacco controlla), con
// accanto una cartella di root: "backups", 700, con un dump 600. Chi fa la
// manutenzione elenca la cartella; poi l'utente del sito, con la sua connessione,
// sposta le voci fra l'elenco e il clic.
struct SitoDellUtente {
    std::string radice = "/srv/ormeggio-scambio-" + std::to_string(::getpid());
    std::string utente = fatto_ssh("UTENTE_SENZA_SUDO");
    Sessione sua{false, utente, fatto_ssh("PASSWORD_SENZA_SUDO")};
    SitoDellUtente() {
        fs::remove_all(radice);
        fs::create_directories(radice + "/uploads");
        prove::scrivi_file(radice + "/uploads/foto.jpg", "img");
        fs::create_directories(radice + "/backups");
        prove::scrivi_file(radice + "/backups/dump.sql", "DB");
        sh("chown -R " + q(utente) + ": " + q(radice) + " && chmod 755 " + q(radice) +
           " && chown -R root:root " + q(radice + "/backups") + " && chmod 700 " +
           q(radice + "/backups") + " && chmod 600 " + q(radice + "/backups/dump.sql"));
    }
    ~SitoDellUtente() { fs::remove_all(radice); }
    // La voce come la mostra l'elenco di chi fa la manutenzione.
    VoceScelta elencata(Remoto& r, const std::string& cartella, const std::string& nome) {
        auto [voci, errore] = r.elenco(cartella);
        EXPECT_FALSE(errore) << *errore;
        for (const auto& v : voci)
            if (v.nome_grezzo == nome) return {cartella + "/" + nome, v.identita()};
        ADD_FAILURE() << nome << " non elencato";
        return {};
    }
    void fa(const std::string& comando) {
        auto r = (*sua)._esegui("cd " + q(radice) + " && " + comando, false);
        ASSERT_FALSE(r.errore) << comando << ": " << *r.errore;
    }
    // Proprietari e modi di tutto l'albero, per dire che niente è cambiato.
    std::string stato() const {
        return prove::esegui_locale("cd " + q(radice) + " && find . -printf '%p %m %u:%g\\n' | sort");
    }
};

}  // namespace

// L'utente del sito mette la cartella di root al posto di "uploads" dopo l'elenco:
// ogni cambio chiesto su "uploads" (ricorsivo e no, modo e proprietà) è rifiutato
// perché la voce non è più quella elencata, e nell'albero non cambia niente.
TEST(Permessi, UnaCartellaScambiataDopoLElencoNonCambia) {
    prove::CasaTemporanea casa;
    SitoDellUtente sito;
    Sessione s(true);
    const VoceScelta uploads = sito.elencata(*s, sito.radice, "uploads");
    sito.fa("mv uploads uploads-vecchio && mv backups uploads");
    const std::string prima = sito.stato();
    struct Caso {
        const char* nome;
        std::function<std::vector<std::string>()> cambia;
    } casi[] = {
        {"777 ricorsivo", [&] { return permessi::esegui_chmod(*s, {uploads}, 0777, true); }},
        {"644 della voce", [&] { return permessi::esegui_chmod(*s, {uploads}, 0644, false); }},
        {"proprietà", [&] { return permessi::esegui_chown(*s, {uploads}, "www-data:www-data"); }},
    };
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        auto errori = c.cambia();
        ASSERT_EQ(errori.size(), 1u);
        EXPECT_EQ(errori[0], uploads.percorso + ": uploads non è più la voce elencata: non la tocco");
        EXPECT_EQ(sito.stato(), prima);
    }
    EXPECT_EQ(modo_di(sito.radice + "/uploads/dump.sql"), 0600u);
}

// Con sudo l'eliminazione toglie solo la voce elencata: una cartella di root messa
// al suo posto dall'utente del sito resta, con tutto il suo contenuto.
TEST(Eliminazione, UnaCartellaScambiataNonSiElimina) {
    prove::CasaTemporanea casa;
    SitoDellUtente sito;
    Sessione s(true);
    const VoceScelta uploads = sito.elencata(*s, sito.radice, "uploads");
    sito.fa("mv uploads uploads-vecchio && mv backups uploads");
    const std::string prima = sito.stato();
    auto errori = eliminazione::elimina(*s, {uploads});
    ASSERT_EQ(errori.size(), 1u);
    EXPECT_EQ(errori[0], uploads.percorso + ": uploads non è più la voce elencata: non la tocco");
    EXPECT_EQ(sito.stato(), prima);
    EXPECT_EQ(prove::leggi_file(sito.radice + "/uploads/dump.sql"), "DB");
}

// Dopo l'elenco l'utente del sito fa di "wp-content" un collegamento alla casa di
// chi fa la manutenzione, dove c'è una cartella con lo stesso nome di quella
// scelta: l'eliminazione non segue il collegamento, con sudo e senza, e i file
// dell'utente SSH restano tutti.
TEST(Eliminazione, NonSegueUnCollegamentoPiantatoLungoLaStrada) {
    prove::CasaTemporanea casa;
    SitoDellUtente sito;
    const std::string nome = "cache-" + std::to_string(::getpid());
    const std::string sua = fatto_ssh("CASA") + "/" + nome;
    for (bool con_sudo : {true, false}) {
        SCOPED_TRACE(con_sudo ? "con sudo" : "senza sudo");
        fs::remove_all(sito.radice + "/wp-content");
        fs::create_directories(sito.radice + "/wp-content/" + nome);
        prove::scrivi_file(sito.radice + "/wp-content/" + nome + "/pagina.html", "p");
        sh("chown -R " + q(sito.utente) + ": " + q(sito.radice + "/wp-content"));
        fs::create_directories(sua + "/dentro");
        prove::scrivi_file(sua + "/dentro/chiave", "k");
        sh("chown -R " + q(fatto_ssh("UTENTE")) + ": " + q(sua));
        Sessione s(con_sudo);
        const VoceScelta cache = sito.elencata(*s, sito.radice + "/wp-content", nome);
        sito.fa("mv wp-content wp-content-" + std::string(con_sudo ? "1" : "2") + " && ln -s " +
                q(fatto_ssh("CASA")) + " wp-content");
        auto errori = eliminazione::elimina(*s, {cache});
        ASSERT_EQ(errori.size(), 1u);
        EXPECT_EQ(errori[0].rfind(cache.percorso + ": ", 0), 0u) << errori[0];
        EXPECT_EQ(prove::leggi_file(sua + "/dentro/chiave"), "k");
        fs::remove(sito.radice + "/wp-content");
        fs::remove_all(sua);
    }
}
