// etichetta: ssh
// Il caricamento contro il server di prova con sudo vero: attributi conservati e
// derivati, cartelle create un livello alla volta, esclusioni, errori per file e
// nessun temporaneo lasciato. Il server è questo computer: gli alberi si
// preparano e si controllano dal file system locale (le prove girano come root).
#include "browser/caricamento.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <sstream>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <functional>
#include <variant>

#include "base/percorsi.h"
#include "base/quotatura.h"
#include "supporto/sessione_trasferimenti.h"
#include "supporto/supporto.h"

using namespace ormeggio;
using namespace ormeggio::caricamento;
using prove::fatto_ssh;
namespace fs = std::filesystem;

namespace {

using prove::attributi;
using prove::Sessione;
using prove::sh;

// Nessun file di passaggio rimasto in una cartella. Nella cartella privata,
// condivisa con le altre prove che girano insieme, contano solo i nostri.
std::vector<std::string> temporanei(const std::string& cartella) {
    const bool privata = cartella == fatto_ssh("CASA") + "/.ormeggio-tmp";
    const std::string nostri = ".ormeggio-tmp-" + std::to_string(::getpid()) + "-";
    std::vector<std::string> r;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(cartella, ec);
         it != fs::recursive_directory_iterator(); ++it)
        if (it->path().filename().string().rfind(privata ? nostri : ".ormeggio-tmp-", 0) == 0)
            r.push_back(it->path().string());
    return r;
}

class Caricamento : public ::testing::Test {
  protected:
    prove::CasaTemporanea casa;
    std::string sito, locale;
    void SetUp() override {
        sito = "/srv/ormeggio-carica-" + std::to_string(::getpid()) + "-" +
               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
        locale = prove::cartella_temporanea("carica");
        fs::create_directories(sito + "/condivisa");
        fs::create_directories(sito + "/chiusa");
        prove::scrivi_file(sito + "/index.php", "vecchio");
        sh("chown -R root:www-data " + q(sito) + " && chmod 2750 " + q(sito) + " " +
           q(sito + "/chiusa") + " && chmod 640 " + q(sito + "/index.php") +
           " && chown www-data:www-data " + q(sito + "/condivisa") + " && chmod 2775 " +
           q(sito + "/condivisa"));
    }
    void TearDown() override {
        fs::remove_all(sito);
        fs::remove_all(locale);
        EXPECT_TRUE(temporanei(fatto_ssh("CASA") + "/.ormeggio-tmp").empty());
    }
};

}  // namespace

TEST(AttributiDerivati, MaschereDeiFileEDelleCartelle) {
    struct Caso {
        std::string modo;
        unsigned maschera;
        std::optional<std::string> atteso;
    };
    const std::vector<Caso> casi = {
        {"777", 0664, "664"},  {"2775", 0664, "664"}, {"755", 0664, "644"},
        {"750", 0664, "640"},  {"777", 07775, "775"}, {"2775", 07775, "2775"},
        {"755", 07775, "755"}, {"70", 0664, "060"},   {"9x", 0664, std::nullopt},
    };
    for (const auto& c : casi) {
        auto r = attributi_derivati(Attributi{"u", "g", c.modo}, c.maschera);
        EXPECT_EQ(r ? std::optional<std::string>(r->modo) : std::nullopt, c.atteso) << c.modo;
    }
    EXPECT_FALSE(attributi_derivati(std::nullopt, 0664));
}

TEST_F(Caricamento, SostituitoConservaGliAttributiENuovoLiDerivaDallaCartella) {
    prove::scrivi_file(locale + "/index.php", "nuovo contenuto");
    prove::scrivi_file(locale + "/nuovo.php", "n");
    Sessione s(true);
    auto a = _carica_percorso(s.tr, locale + "/index.php", sito, {});
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].stato, "sovrascritto") << a[0].errore.value_or("");
    EXPECT_EQ(a[0].attributi, (Attributi{"root", "www-data", "640"}));
    EXPECT_EQ(prove::leggi_file(sito + "/index.php"), "nuovo contenuto");
    EXPECT_EQ(attributi(sito + "/index.php"), "root:www-data 640\n");

    auto b = _carica_percorso(s.tr, locale + "/nuovo.php", sito + "/condivisa", {});
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].stato, "nuovo") << b[0].errore.value_or("");
    EXPECT_TRUE(b[0].nuovo);
    EXPECT_EQ(attributi(sito + "/condivisa/nuovo.php"), "www-data:www-data 664\n");
    auto c = _carica_percorso(s.tr, locale + "/nuovo.php", sito + "/chiusa", {});
    EXPECT_EQ(c.at(0).stato, "nuovo");
    EXPECT_EQ(attributi(sito + "/chiusa/nuovo.php"), "root:www-data 640\n");
    EXPECT_TRUE(temporanei(sito).empty());
}

// Una cartella con sottocartelle vuote e un file escluso: ogni livello creato con
// proprietario e modo del genitore senza la scrittura per gli altri; l'escluso non
// parte ma la sua cartella c'è; nomi ostili intatti.
TEST_F(Caricamento, CartellaConLivelliVuotiEsclusioniENomiOstili) {
    const std::string radice = locale + "/site";
    fs::create_directories(radice + "/a/b");
    fs::create_directories(radice + "/conf");
    prove::scrivi_file(radice + "/conf/.env", "SEGRETO=1");
    const std::vector<std::string> ostili = {"con spazio.php", "-meno.php", "a\ncapo.php",
                                             "$(touch x).php", "apice'.php"};
    for (const auto& n : ostili) prove::scrivi_file(radice + "/" + n, n);
    fs::create_directory_symlink("/etc", radice + "/verso-etc");
    sh("chmod 2777 " + q(sito + "/condivisa"));
    Sessione s(true);
    auto esiti = _carica_percorso(s.tr, radice, sito + "/condivisa", {".env"});
    const std::string base = sito + "/condivisa/site";
    for (const auto& p : {base, base + "/a", base + "/a/b", base + "/conf"})
        EXPECT_EQ(attributi(p), "www-data:www-data 2775\n") << p;
    EXPECT_FALSE(fs::exists(fs::symlink_status(base + "/verso-etc")));
    EXPECT_FALSE(fs::exists(base + "/conf/.env"));
    size_t esclusi = 0, nuovi = 0;
    for (const auto& e : esiti) {
        if (e.stato == "escluso") {
            ++esclusi;
            EXPECT_EQ(e.percorso, base + "/conf/.env");
        } else {
            EXPECT_EQ(e.stato, "nuovo") << e.percorso << " " << e.errore.value_or("");
            ++nuovi;
        }
    }
    EXPECT_EQ(esclusi, 1u);
    EXPECT_EQ(nuovi, ostili.size());
    for (const auto& n : ostili) {
        EXPECT_EQ(prove::leggi_file(base + "/" + n), n);
        EXPECT_EQ(attributi(base + "/" + n), "www-data:www-data 664\n") << n;
    }
    EXPECT_FALSE(fs::exists(fatto_ssh("CASA") + "/x"));
    EXPECT_TRUE(temporanei(sito).empty());

    // Un file dove dovrebbe esserci una cartella: l'elemento intero fallisce.
    prove::scrivi_file(sito + "/condivisa/occupato", "");
    fs::create_directories(locale + "/occupato");
    try {
        _carica_percorso(s.tr, locale + "/occupato", sito + "/condivisa", {});
        ADD_FAILURE() << "nessuna eccezione";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  sito + "/condivisa/occupato esiste ed e' un file, non una cartella");
    }
}

// Gli errori di un file non fermano gli altri e non lasciano nulla in giro.
TEST_F(Caricamento, ErroriPerFile) {
    prove::scrivi_file(locale + "/index.php", "nuovo");
    prove::scrivi_file(locale + "/buono.php", "b");
    // Una destinazione che c'è ma non si legge: un collegamento rotto.
    fs::create_symlink("/non/esiste", sito + "/rotto.php");
    prove::scrivi_file(locale + "/rotto.php", "r");
    Sessione s(true);
    auto esiti = _carica_file_molti(s.tr, {{locale + "/sparito.php", sito + "/sparito.php"},
                                           {locale + "/rotto.php", sito + "/rotto.php"},
                                           {locale + "/buono.php", sito + "/buono.php"}});
    ASSERT_EQ(esiti.size(), 3u);
    EXPECT_EQ(esiti[0].stato, "errore");
    EXPECT_EQ(esiti[0].errore.value_or("").rfind("trasferimento non riuscito: ", 0), 0u)
        << esiti[0].errore.value_or("");
    EXPECT_EQ(esiti[1].stato, "errore");
    EXPECT_EQ(esiti[1].errore.value_or("").rfind("attributi della destinazione non leggibili", 0),
              0u)
        << esiti[1].errore.value_or("");
    EXPECT_TRUE(fs::is_symlink(sito + "/rotto.php"));
    EXPECT_EQ(esiti[2].stato, "nuovo") << esiti[2].errore.value_or("");

    // Senza sudo il chown su un file di root non riesce: il vecchio file resta.
    const std::string aperta = fatto_ssh("CASA") + "/aperta-" + std::to_string(::getpid());
    fs::create_directories(aperta);
    prove::scrivi_file(aperta + "/di-root.php", "vecchio");
    sh("chmod 777 " + q(aperta) + " && chown root:root " + q(aperta + "/di-root.php") +
       " && chmod 644 " + q(aperta + "/di-root.php"));
    Sessione senza(false);
    auto e = _carica_file(senza.tr, locale + "/index.php", aperta + "/di-root.php");
    EXPECT_EQ(e.stato, "errore");
    EXPECT_EQ(e.errore.value_or("").rfind("attributi non applicati: ", 0), 0u)
        << e.errore.value_or("");
    EXPECT_EQ(prove::leggi_file(aperta + "/di-root.php"), "vecchio");
    EXPECT_TRUE(temporanei(aperta).empty());
    fs::remove_all(aperta);
}

// Il file system della destinazione pieno: la copia non riesce e il vecchio
// file resta intero.
TEST_F(Caricamento, FileSystemPieno) {
    const std::string piena = sito + "/piena";
    fs::create_directories(piena);
    ASSERT_EQ(::mount("tmpfs", piena.c_str(), "tmpfs", 0, "size=256k,mode=2775"), 0)
        << std::strerror(errno);
    prove::scrivi_file(piena + "/grande.bin", std::string(100 * 1024, 'v'));
    prove::scrivi_file(locale + "/grande.bin", std::string(200 * 1024, 'n'));
    Sessione s(true);
    auto e = _carica_file(s.tr, locale + "/grande.bin", piena + "/grande.bin");
    EXPECT_EQ(e.stato, "errore");
    EXPECT_EQ(e.errore.value_or("").rfind("copia sul server non riuscita: ", 0), 0u)
        << e.errore.value_or("");
    EXPECT_EQ(prove::leggi_file(piena + "/grande.bin"), std::string(100 * 1024, 'v'));
    EXPECT_TRUE(temporanei(piena).empty());
    ::umount(piena.c_str());
}

// Due lavori insieme con file dello stesso nome, nella stessa cartella e in
// cartelle diverse: nessun temporaneo condiviso.
TEST_F(Caricamento, DueLavoriInsiemeConGliStessiNomi) {
    fs::create_directories(locale + "/uno");
    fs::create_directories(locale + "/due");
    for (int i = 0; i < 20; ++i) {
        prove::scrivi_file(locale + "/uno/f" + std::to_string(i), "uno " + std::to_string(i));
        prove::scrivi_file(locale + "/due/f" + std::to_string(i), "due " + std::to_string(i));
    }
    sh("chmod 2777 " + q(sito + "/condivisa"));
    Sessione s(true);
    std::vector<std::pair<std::string, std::string>> a, b;
    for (int i = 0; i < 20; ++i) {
        const std::string n = "/f" + std::to_string(i);
        a.emplace_back(locale + "/uno" + n, sito + "/condivisa" + n);
        b.emplace_back(locale + "/due" + n, i % 2 ? sito + "/condivisa" + n + "-b" : sito + "/chiusa" + n);
    }
    std::vector<Esito> ea, eb;
    std::thread t1([&] { ea = _carica_file_molti(s.tr, a); });
    std::thread t2([&] { eb = _carica_file_molti(s.tr, b); });
    t1.join();
    t2.join();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(ea[i].stato, "nuovo") << ea[i].errore.value_or("");
        EXPECT_EQ(eb[i].stato, "nuovo") << eb[i].errore.value_or("");
        EXPECT_EQ(prove::leggi_file(a[i].second), "uno " + std::to_string(i));
        EXPECT_EQ(prove::leggi_file(b[i].second), "due " + std::to_string(i));
    }
    EXPECT_TRUE(temporanei(sito).empty());
}

// La connessione cade durante l'invio SFTP: la destinazione resta quella vecchia,
// intera; il temporaneo rimasto nella cartella privata lo toglie la sessione dopo.
TEST_F(Caricamento, ConnessioneCadutaDuranteLInvio) {
    prove::scrivi_file(locale + "/grande.bin", std::string(64u << 20, 'n'));
    Sessione prima(true);
    const std::string privata = fatto_ssh("CASA") + "/.ormeggio-tmp";
    std::optional<Esito> esito;
    std::thread lavoro([&] { esito = _carica_file(prima.tr, locale + "/grande.bin", sito + "/index.php"); });
    ASSERT_TRUE(prove::attendi([&] {
        for (const auto& t : temporanei(privata))
            if (fs::file_size(t) > 0) return true;
        return false;
    }));
    prove::taglia_connessioni();
    lavoro.join();
    ASSERT_TRUE(esito);
    // Non collocato, e la destinazione non è stata toccata: non un errore da guardare.
    EXPECT_EQ(esito->stato, "non iniziato");
    EXPECT_EQ(esito->errore.value_or("").rfind("trasferimento non riuscito: ", 0), 0u)
        << esito->errore.value_or("");
    EXPECT_EQ(prove::leggi_file(sito + "/index.php"), "vecchio");
    EXPECT_TRUE(temporanei(sito).empty());
    Sessione dopo(true);
    dopo.tr._cartella_temporanea();
    EXPECT_TRUE(temporanei(privata).empty());
}

// La connessione cade fra la copia accanto alla destinazione e la rinomina: lo
// script sul server finisce da sé; la destinazione è nuova e intera, nessun
// temporaneo resta.
TEST_F(Caricamento, ConnessioneCadutaFraCopiaERinomina) {
    const std::string nuovo(256u << 20, 'n');
    prove::scrivi_file(locale + "/grande.bin", nuovo);
    Sessione prima(true);
    std::optional<Esito> esito;
    std::thread lavoro([&] { esito = _carica_file(prima.tr, locale + "/grande.bin", sito + "/index.php"); });
    ASSERT_TRUE(prove::attendi([&] { return !temporanei(sito).empty(); }, std::chrono::seconds(60)));
    prove::taglia_connessioni();
    lavoro.join();
    // Da qui non si può sapere se la rinomina c'è stata: il riepilogo non lo inventa.
    ASSERT_TRUE(esito);
    EXPECT_EQ(esito->stato, "esito sconosciuto") << esito->errore.value_or("");
    // Lo script finisce sul server anche senza connessione.
    EXPECT_TRUE(prove::attendi([&] { return temporanei(sito).empty(); }, std::chrono::seconds(30)));
    const std::string finale = prove::leggi_file(sito + "/index.php");
    EXPECT_TRUE(finale == "vecchio" || finale == nuovo) << finale.size();
    EXPECT_EQ(attributi(sito + "/index.php"), "root:www-data 640\n");
    EXPECT_TRUE(prove::attendi([&] { return temporanei(fatto_ssh("CASA") + "/.ormeggio-tmp").empty(); },
                               std::chrono::seconds(30)));
    // La connessione dopo guarda il file con esito sconosciuto: sul server c'è
    // proprio quello locale solo se la rinomina è arrivata. Poi non è più in sospeso.
    Sessione dopo(true);
    auto verificati = all_apertura(dopo.tr);
    ASSERT_EQ(verificati.size(), 1u);
    EXPECT_EQ(verificati[0].first, sito + "/index.php");
    EXPECT_EQ(verificati[0].second, finale == nuovo);
    EXPECT_TRUE(all_apertura(dopo.tr).empty());
}

// I temporanei lasciati nella cartella privata da un'altra esecuzione (un processo
// che non c'è più) se ne vanno alla connessione quando sono più vecchi di un giorno;
// quelli recenti, che un altro programma aperto può ancora usare, restano.
TEST_F(Caricamento, RestiDiAltreEsecuzioniToltiDopoUnGiorno) {
    const std::string privata = fatto_ssh("CASA") + "/.ormeggio-tmp";
    const std::string vecchio = privata + "/.ormeggio-tmp-1-7-vecchio.php";
    const std::string recente = privata + "/.ormeggio-tmp-1-8-recente.php";
    const std::string altro = privata + "/appunti.txt";
    sh("mkdir -p " + q(privata) + " && chown " + q(fatto_ssh("UTENTE")) + " " + q(privata) +
       " && chmod 700 " + q(privata));
    for (const auto& f : {vecchio, recente, altro}) prove::scrivi_file(f, "x");
    sh("chown " + q(fatto_ssh("UTENTE")) + " " + q(vecchio) + " " + q(recente) + " " + q(altro) +
       " && touch -d '2 days ago' " + q(vecchio) + " " + q(altro) + " && touch -d '20 hours ago' " +
       q(recente));
    Sessione s(true);
    EXPECT_TRUE(all_apertura(s.tr).empty());
    EXPECT_FALSE(fs::exists(vecchio));
    EXPECT_TRUE(fs::exists(recente));
    EXPECT_TRUE(fs::exists(altro));  // non è nostro
    fs::remove(recente);
    fs::remove(altro);
}

// Una cartella locale condivisa: partono solo i file regolari e i collegamenti
// dell'utente che restano nella selezione. Il collegamento di un altro utente alla
// chiave di chi carica, un collegamento che esce dalla selezione, una FIFO e un
// collegamento a /dev/zero sono errori con il loro motivo, e non arrivano sul server.
TEST_F(Caricamento, SoloFileRegolariEMaiCollegamentiDiAltri) {
    const std::string radice = locale + "/site";
    fs::create_directories(radice);
    prove::scrivi_file(radice + "/buono.php", "b");
    prove::scrivi_file(locale + "/chiave", "PRIVATA");
    fs::create_symlink("buono.php", radice + "/dentro.php");
    fs::create_symlink(locale + "/chiave", radice + "/fuori.ico");
    fs::create_symlink(locale + "/chiave", radice + "/favicon.ico");
    ASSERT_EQ(::lchown((radice + "/favicon.ico").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::mkfifo((radice + "/tubo").c_str(), 0644), 0);
    fs::create_symlink("/dev/zero", radice + "/zero");
    Sessione s(true);
    auto esiti = _carica_percorso(s.tr, radice, sito + "/condivisa", {});
    std::map<std::string, Esito> per_nome;
    for (auto& e : esiti) per_nome[ultimo_componente(e.percorso)] = e;
    struct Caso {
        const char* nome;
        const char* stato;
        const char* motivo;  // parte dell'errore
    } casi[] = {
        {"buono.php", "nuovo", ""},
        {"dentro.php", "nuovo", ""},
        {"fuori.ico", "errore", "fuori dalla selezione"},
        {"favicon.ico", "errore", "collegamento di un altro utente"},
        {"tubo", "errore", "non è un file regolare"},
        {"zero", "errore", "fuori dalla selezione"},
    };
    ASSERT_EQ(per_nome.size(), std::size(casi));
    for (const auto& c : casi) {
        const Esito& e = per_nome[c.nome];
        EXPECT_EQ(e.stato, c.stato) << c.nome << ": " << e.errore.value_or("");
        EXPECT_NE(e.errore.value_or("").find(c.motivo), std::string::npos)
            << c.nome << ": " << e.errore.value_or("");
        EXPECT_EQ(fs::exists(sito + "/condivisa/site/" + c.nome), e.stato == "nuovo") << c.nome;
    }
    EXPECT_EQ(prove::leggi_file(sito + "/condivisa/site/dentro.php"), "b");

    // L'invio stesso non apre una FIFO, un dispositivo o un collegamento.
    for (const auto& p : {radice + "/tubo", std::string("/dev/zero"), radice + "/dentro.php"})
        EXPECT_THROW(s.remoto->sftp->invia(p, sito + "/condivisa/x"), ssh::Errore) << p;
}

// "Annulla" a metà di un caricamento grande, mentre i file viaggiano verso la
// cartella privata e mentre l'agente li colloca: nessun file collocato a metà,
// nessun temporaneo su nessuno dei due lati, ogni file collocato e verificato è
// uguale a quello locale e riportato come tale, nessuno è un errore, e gli altri
// non hanno toccato la loro destinazione.
TEST_F(Caricamento, AnnullatoAMetaNonLasciaNienteAMeta) {
    struct Caso {
        const char* nome;
        std::function<bool(const Lavoro&)> quando;
        bool collocati;  // qualcuno è arrivato prima dell'annullamento
    };
    const std::vector<Caso> casi = {
        {"durante l'invio", [](const Lavoro& l) { return l.byte_fatti > 0; }, false},
        {"durante la collocazione", [](const Lavoro& l) { return l.file_fatti >= 64; }, true},
    };
    constexpr int N = 1000;
    fs::create_directories(locale + "/tanti/sotto");
    for (int i = 0; i < N; ++i)
        prove::scrivi_file(locale + "/tanti/" + (i % 2 ? "sotto/" : "") + "f" + std::to_string(i),
                           "contenuto " + std::to_string(i) + std::string(i % 97, 'x'));
    Sessione s(true);
    for (const auto& c : casi) {
        SCOPED_TRACE(c.nome);
        const std::string destinazione = sito + "/condivisa";
        Lavoro lavoro;
        std::vector<Esito> esiti;
        std::thread t([&] {
            auto r = carica_selezione(s.tr, {locale + "/tanti"}, destinazione, {}, nullptr, &lavoro);
            ASSERT_TRUE(std::holds_alternative<std::vector<Esito>>(r.front()));
            esiti = std::get<std::vector<Esito>>(r.front());
        });
        ASSERT_TRUE(prove::attendi([&] { return c.quando(lavoro); }, std::chrono::seconds(60)));
        lavoro.annulla();
        t.join();
        EXPECT_EQ(lavoro.file_totali, uint64_t(N));
        std::map<std::string, int> per;
        for (const auto& e : esiti) {
            ++per[e.stato];
            const std::string rel = e.percorso.substr(destinazione.size() + 1);
            const std::string sul_server = destinazione + "/" + rel;
            if (e.stato == "errore") ADD_FAILURE() << e.percorso << ": " << e.errore.value_or("");
            if (e.stato == "nuovo")
                EXPECT_EQ(prove::leggi_file(sul_server), prove::leggi_file(locale + "/" + rel)) << rel;
            else
                EXPECT_FALSE(fs::exists(sul_server)) << rel << " " << e.stato;
        }
        EXPECT_EQ(per["errore"], 0);
        EXPECT_EQ(per["nuovo"] + per["annullato"] + per["non iniziato"], N);
        EXPECT_GT(per["annullato"] + per["non iniziato"], 0);
        EXPECT_EQ(per["nuovo"] > 0, c.collocati);
        // Contati come fatti: tutti i collocati, nessuno di quelli fermati prima dell'agente.
        EXPECT_GE(lavoro.file_fatti, uint64_t(per["nuovo"]));
        EXPECT_TRUE(temporanei(sito).empty());
        EXPECT_TRUE(temporanei(fatto_ssh("CASA") + "/.ormeggio-tmp").empty());
        sh("rm -rf " + q(destinazione + "/tanti"));
    }
}

// Rifare un caricamento interrotto con la stessa selezione: i file già arrivati e
// uguali a quelli locali non ripartono ("già al posto"), uno cambiato in locale
// nel frattempo sì, e il resto arriva come sempre. Un lavoro finito non lascia
// niente da riprendere: rifatto, ricarica tutto.
TEST_F(Caricamento, RipresaDiUnCaricamentoInterrotto) {
    constexpr int N = 600;
    fs::create_directories(locale + "/tanti");
    for (int i = 0; i < N; ++i)
        prove::scrivi_file(locale + "/tanti/f" + std::to_string(i), "primo " + std::to_string(i));
    Sessione s(true);
    const std::string destinazione = sito + "/condivisa";
    auto carica = [&](Lavoro* lavoro) {
        auto r = carica_selezione(s.tr, {locale + "/tanti"}, destinazione, {}, nullptr, lavoro);
        return std::get<std::vector<Esito>>(r.front());
    };
    Lavoro lavoro;
    std::vector<Esito> prima;
    std::thread t([&] { prima = carica(&lavoro); });
    ASSERT_TRUE(prove::attendi([&] { return lavoro.file_fatti >= 64; }, std::chrono::seconds(60)));
    lavoro.annulla();
    t.join();
    std::set<std::string> arrivati;
    for (const auto& e : prima)
        if (e.stato == "nuovo") arrivati.insert(e.percorso);
    ASSERT_FALSE(arrivati.empty());
    ASSERT_LT(arrivati.size(), size_t(N));
    // Uno già arrivato cambia in locale: deve ripartire.
    const std::string cambiato = *arrivati.begin();
    const std::string nome_cambiato = cambiato.substr(cambiato.rfind('/') + 1);
    prove::scrivi_file(locale + "/tanti/" + nome_cambiato, "cambiato");

    std::map<std::string, int> per;
    for (const auto& e : carica(nullptr)) {
        ++per[e.stato];
        if (e.stato == "già al posto") EXPECT_TRUE(arrivati.count(e.percorso)) << e.percorso;
        if (e.percorso == cambiato) EXPECT_EQ(e.stato, "sovrascritto");
    }
    EXPECT_EQ(per["già al posto"], int(arrivati.size()) - 1);
    EXPECT_EQ(per["nuovo"] + per["sovrascritto"] + per["già al posto"], N);
    for (int i = 0; i < N; ++i) {
        const std::string nome = "f" + std::to_string(i);
        EXPECT_EQ(prove::leggi_file(destinazione + "/tanti/" + nome),
                  prove::leggi_file(locale + "/tanti/" + nome))
            << nome;
    }
    // Finito: la volta dopo non c'è niente da riprendere.
    per.clear();
    for (const auto& e : carica(nullptr)) ++per[e.stato];
    EXPECT_EQ(per["sovrascritto"], N);
    EXPECT_TRUE(temporanei(sito).empty());
    sh("rm -rf " + q(destinazione + "/tanti"));
}

// Ciò che resta da verificare dopo una connessione caduta, e i lavori interrotti,
// sopravvivono alla fine del programma: stanno in un file privato della
// configurazione, con i percorsi come byte (anche non UTF-8, anche con un a capo).
// Un'altra esecuzione li trova lì; presi, se ne vanno dal file.
TEST(Sospesi, RestanoPerLaProssimaEsecuzione) {
    prove::CasaTemporanea casa;
    const std::string strano = std::string("/srv/sito/non-utf8-\xff\n.php");
    Trasferimenti::da_verificare("host|/casa/.ormeggio-tmp", {{"/casa/a", strano}, {"/casa/b", "/srv/b"}},
                                 {0});
    Trasferimenti::segna_interrotto("lavoro-1");
    const std::string file = Trasferimenti::FILE_DA_VERIFICARE();
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string scritto = prove::leggi_file(file);
    EXPECT_EQ(scritto.find("/casa/a"), std::string::npos) << "percorsi in esadecimale";

    // Come li avrebbe lasciati un'esecuzione precedente: solo nel file.
    const std::string esa_chiave = "616c74726f";          // "altro"
    const std::string esa_locale = "2f6c2f78";            // "/l/x"
    const std::string esa_remoto = "2f722f78";            // "/r/x"
    std::string testo = scritto;
    testo.replace(testo.find("\"file\": {") + 9, 0,
                  "\n    \"" + esa_chiave + "\": [[\"" + esa_locale + "\", \"" + esa_remoto + "\"]],");
    prove::scrivi_file(file, testo);
    EXPECT_EQ(Trasferimenti::prendi_da_verificare("altro"),
              (std::vector<std::pair<std::string, std::string>>{{"/l/x", "/r/x"}}));
    EXPECT_EQ(Trasferimenti::prendi_da_verificare("host|/casa/.ormeggio-tmp"),
              (std::vector<std::pair<std::string, std::string>>{{"/casa/a", strano}}));
    EXPECT_TRUE(Trasferimenti::prendi_da_verificare("altro").empty());
    EXPECT_TRUE(Trasferimenti::era_interrotto("lavoro-1"));
    EXPECT_FALSE(Trasferimenti::era_interrotto("lavoro-1"));
    // Niente più in sospeso: il file non resta.
    EXPECT_FALSE(fs::exists(file));
}
