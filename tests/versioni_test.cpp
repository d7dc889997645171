// etichetta: ssh
// Niente si perde sul server: un file cambiato dopo l'analisi non si sostituisce,
// e un caricamento si annulla rimettendo le voci di prima con contenuto,
// proprietario, gruppo e modo esatti; un file cambiato dopo il caricamento resta,
// e i lavori più vecchi oltre i limiti se ne vanno.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "base/quotatura.h"
#include "browser/analisi.h"
#include "browser/annullamento.h"
#include "browser/caricamento.h"
#include "browser/differenze_file.h"
#include "browser/scaricamento.h"
#include "supporto/sessione_trasferimenti.h"
#include "supporto/supporto.h"

using namespace ormeggio;
using prove::fatto_ssh;
namespace fs = std::filesystem;

namespace {

using prove::attributi;
using prove::Sessione;
using prove::sh;

class Versioni : public ::testing::Test {
  protected:
    prove::CasaTemporanea casa;
    std::string radice, sito, locale;
    std::string utente_sito = fatto_ssh("UTENTE_SENZA_SUDO");
    void SetUp() override {
        radice = "/srv/ormeggio-versioni-" + std::to_string(::getpid()) + "-" +
                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
        sito = radice + "/sito";
        locale = prove::cartella_temporanea("versioni");
        fs::create_directories(sito);
        sh("chmod 755 " + q(radice));
    }
    void TearDown() override {
        fs::remove_all(radice);
        fs::remove_all(locale);
    }
    // Tutto ciò che conta di un albero: voci, proprietari, modi, contenuti.
    std::string fotografia(const std::string& cartella) {
        return prove::esegui_locale("cd " + q(cartella) +
                                    " && find . -printf '%p %u:%g %m %s %y\\n' | sort && find . "
                                    "-type f -exec md5sum {} + | sort");
    }
    static Atteso visto(const std::string& percorso) {
        struct stat st {};
        EXPECT_EQ(::lstat(percorso.c_str(), &st), 0) << percorso;
        Atteso a;
        a.dimensione = static_cast<uint64_t>(st.st_size);
        a.modificato = st.st_mtim.tv_sec;
        return a;
    }
};

}  // namespace

// Ciò che si è visto e ciò che c'è adesso: il file si sostituisce solo se sono
// uguali; altrimenti resta com'è, con l'esito "cambiato" e nessun temporaneo.
TEST_F(Versioni, CambiatoDopoLAnalisiNonSiSostituisce) {
    struct Caso {
        const char* nome;
        std::function<Atteso(const std::string&)> prima;  // ciò che si vede, poi il cambio
        bool sostituito;
    };
    auto con_sha = [](const std::string& p) {
        Atteso a = visto(p);
        a.impronta = prove::esegui_locale("sha256sum " + q(p) + " | cut -c1-64 | tr -d '\\n'");
        return a;
    };
    // L'MD5 è l'impronta che l'analisi calcola per i file di uguale misura.
    auto con_md5 = [](const std::string& p) {
        Atteso a = visto(p);
        a.impronta = prove::esegui_locale("md5sum " + q(p) + " | cut -c1-32 | tr -d '\\n'");
        return a;
    };
    auto stessa_misura = [](Atteso a, const std::string& p) {
        sh("cp -p " + q(p) + " " + q(p + ".t") + " && printf VECCHIO > " + q(p) +
           " && touch -r " + q(p + ".t") + " " + q(p) + " && rm " + q(p + ".t"));
        return a;
    };
    const Caso casi[] = {
        {"uguale.php", [](const std::string& p) { return visto(p); }, true},
        {"uguale-sha.php", con_sha, true},
        {"uguale-md5.php", con_md5, true},
        {"stessa-misura-md5.php",
         [&](const std::string& p) { return stessa_misura(con_md5(p), p); }, false},
        {"aggiunta.php",
         [](const std::string& p) {
             Atteso a = visto(p);
             sh("echo '// correzione urgente' >> " + q(p));
             return a;
         },
         false},
        // Stessa misura e stessa modifica, contenuto diverso: lo vede solo l'impronta.
        {"stessa-misura.php",
         [&](const std::string& p) { return stessa_misura(con_sha(p), p); }, false},
        {"nato-nel-frattempo.php",
         [](const std::string& p) {
             sh("rm -f " + q(p));
             Atteso a;
             a.assente = true;
             sh("echo 'di un collega' > " + q(p));
             return a;
         },
         false},
        {"tolto-nel-frattempo.php",
         [](const std::string& p) {
             Atteso a = visto(p);
             sh("rm -f " + q(p));
             return a;
         },
         false},
    };
    std::vector<std::pair<std::string, std::string>> coppie;
    std::vector<std::optional<Atteso>> attesi;
    for (const auto& c : casi) {
        const std::string remoto = sito + "/" + c.nome;
        prove::scrivi_file(remoto, "vecchio");
        sh("chown root:www-data " + q(remoto) + " && chmod 640 " + q(remoto));
        prove::scrivi_file(locale + "/" + c.nome, "nuovo contenuto");
        attesi.push_back(c.prima(remoto));
        coppie.emplace_back(locale + "/" + c.nome, remoto);
    }
    std::map<std::string, std::string> dopo_il_cambio;
    for (const auto& c : casi)
        if (fs::exists(sito + "/" + c.nome))
            dopo_il_cambio[c.nome] = prove::leggi_file(sito + "/" + c.nome);
    Sessione s(true);
    auto esiti = caricamento::_carica_file_molti(s.tr, coppie, attesi);
    ASSERT_EQ(esiti.size(), std::size(casi));
    for (size_t i = 0; i < std::size(casi); ++i) {
        const auto& c = casi[i];
        const std::string remoto = sito + "/" + c.nome;
        if (c.sostituito) {
            EXPECT_EQ(esiti[i].stato, "sovrascritto") << c.nome << esiti[i].errore.value_or("");
            EXPECT_EQ(prove::leggi_file(remoto), "nuovo contenuto") << c.nome;
            EXPECT_EQ(attributi(remoto), "root:www-data 640\n") << c.nome;
            continue;
        }
        EXPECT_EQ(esiti[i].stato, "cambiato") << c.nome << esiti[i].errore.value_or("");
        EXPECT_NE(esiti[i].errore.value_or("").find("cambiato sul server dopo l'analisi"),
                  std::string::npos)
            << esiti[i].errore.value_or("");
        if (dopo_il_cambio.count(c.nome))
            EXPECT_EQ(prove::leggi_file(remoto), dopo_il_cambio[c.nome]) << c.nome;
        else
            EXPECT_FALSE(fs::exists(remoto)) << c.nome;
    }
    for (const auto& v : fs::directory_iterator(sito))
        EXPECT_FALSE(v.path().filename().string().starts_with(".ormeggio-tmp")) << v.path();
    // Nella cartella privata non resta nulla dei file non sostituiti.
    for (const auto& v : fs::directory_iterator(s.tr._cartella_temporanea()))
        for (const auto& c : casi)
            EXPECT_FALSE(v.path().filename().string().ends_with(c.nome)) << v.path();
}

// Dall'analisi al caricamento: una correzione fatta sul server in mezzo resta, e
// gli altri file partono.
TEST_F(Versioni, CorrezioneSulServerFraAnalisiECaricamento) {
    for (const char* n : {"a.php", "b.php"}) {
        prove::scrivi_file(sito + "/" + n, std::string("server ") + n);
        prove::scrivi_file(locale + "/" + n, std::string("locale nuovo ") + n);
    }
    prove::scrivi_file(locale + "/c.php", "nuovo file");
    Sessione s(true);
    auto [differenze, avvisi] = analizza_cartelle(*s.remoto, locale, sito, {}, true, {});
    ASSERT_EQ(differenze.size(), 3u);
    std::map<std::string, Atteso> attesi;
    std::vector<std::string> relativi;
    for (const auto& d : differenze) {
        relativi.push_back(d.percorso);
        auto a = atteso_sul_server(d);
        ASSERT_TRUE(a) << d.percorso;
        attesi[d.percorso] = *a;
    }
    EXPECT_TRUE(attesi["c.php"].assente);
    sh("echo 'correzione urgente' >> " + q(sito + "/b.php"));
    auto esiti = caricamento::carica_relativi(s.tr, relativi, locale, sito, {}, &attesi);
    ASSERT_EQ(esiti.size(), 3u);
    EXPECT_EQ(esiti[0].stato, "sovrascritto") << esiti[0].errore.value_or("");
    EXPECT_EQ(esiti[1].stato, "cambiato") << esiti[1].errore.value_or("");
    EXPECT_EQ(esiti[2].stato, "nuovo") << esiti[2].errore.value_or("");
    EXPECT_EQ(prove::leggi_file(sito + "/b.php"), "server b.phpcorrezione urgente\n");
    EXPECT_EQ(prove::leggi_file(sito + "/a.php"), "locale nuovo a.php");
    auto gruppi = per_stato(esiti);
    ASSERT_GE(gruppi.size(), 5u);
    EXPECT_EQ(gruppi[4].first, "cambiato");
    EXPECT_EQ(gruppi[4].second.size(), 1u);
}

// Un caricamento su un albero di root (file 640 root:www-data, cartelle 2750) con
// file sostituiti, file nuovi e una cartella nuova, poi annullato: l'albero torna
// identico, con le stesse voci (stesso inode) e nessun resto; le versioni stavano
// in una cartella 700 di root fuori dal sito.
TEST_F(Versioni, AnnullaRimetteTuttoComEra) {
    fs::create_directories(sito + "/priv/sub");
    prove::scrivi_file(sito + "/config.php", "config vecchio");
    prove::scrivi_file(sito + "/priv/a.txt", "a vecchio");
    prove::scrivi_file(sito + "/priv/sub/b.txt", "b vecchio");
    sh("chown -R root:www-data " + q(sito) + " && chmod 640 " + q(sito + "/config.php") + " " +
       q(sito + "/priv/a.txt") + " && chmod 2750 " + q(sito + "/priv") + " " +
       q(sito + "/priv/sub") + " && chown root:root " + q(sito + "/priv/sub/b.txt") +
       " && chmod 600 " + q(sito + "/priv/sub/b.txt"));
    const std::string prima = fotografia(sito);
    struct stat st_prima {};
    ASSERT_EQ(::stat((sito + "/config.php").c_str(), &st_prima), 0);

    const std::vector<std::string> relativi{"config.php", "priv/a.txt", "priv/sub/b.txt",
                                            "priv/d.txt", "priv/nuova/sotto/c.txt"};
    for (const auto& r : relativi) {
        fs::create_directories(fs::path(locale + "/" + r).parent_path());
        prove::scrivi_file(locale + "/" + r, "caricato " + r);
    }
    Sessione s(true);
    std::string lavoro;
    auto esiti = caricamento::carica_relativi(s.tr, relativi, locale, sito, {}, nullptr, &lavoro);
    ASSERT_FALSE(lavoro.empty());
    for (const auto& e : esiti) EXPECT_NE(e.stato, "errore") << e.percorso << e.errore.value_or("");
    EXPECT_EQ(prove::leggi_file(sito + "/priv/sub/b.txt"), "caricato priv/sub/b.txt");
    EXPECT_EQ(attributi(sito + "/priv/sub/b.txt"), "root:root 600\n");
    EXPECT_TRUE(fs::exists(sito + "/priv/nuova/sotto/c.txt"));

    // Le versioni tenute: cartella di root 700, fuori dal sito, una per lavoro.
    const std::string uid = prove::esegui_locale("id -u " + q(fatto_ssh("UTENTE")) + " | tr -d '\\n'");
    const std::string tenuto = "/var/lib/ormeggio/versioni/" + uid + "/" + lavoro;
    EXPECT_EQ(attributi(tenuto), "root:root 700\n");
    auto elenco = annullamento::lavori(*s.remoto);
    ASSERT_FALSE(elenco.empty());
    EXPECT_EQ(elenco.back().nome, lavoro);
    EXPECT_EQ(elenco.back().file_tenuti, 3u);
    EXPECT_EQ(elenco.back().byte, std::string("config vecchioa vecchiob vecchio").size());

    auto esito = annullamento::annulla(*s.remoto, lavoro);
    EXPECT_EQ(esito.ripristinati.size(), 3u);
    EXPECT_EQ(esito.tolti.size(), 2u);
    EXPECT_EQ(esito.cartelle_tolte.size(), 2u);
    EXPECT_TRUE(esito.cambiati.empty());
    EXPECT_TRUE(esito.errori.empty()) << esito.errori.front();
    EXPECT_EQ(fotografia(sito), prima);
    struct stat st_dopo {};
    ASSERT_EQ(::stat((sito + "/config.php").c_str(), &st_dopo), 0);
    EXPECT_EQ(st_dopo.st_ino, st_prima.st_ino);
    EXPECT_EQ(st_dopo.st_mtim.tv_sec, st_prima.st_mtim.tv_sec);
    EXPECT_FALSE(fs::exists(tenuto));
}

// Un file cambiato sul server dopo il caricamento non si tocca annullando, e si
// dice; gli altri tornano com'erano.
TEST_F(Versioni, AnnullaDopoUnCambioLasciaIlFileCambiato) {
    for (const char* n : {"uno.php", "due.php"}) {
        prove::scrivi_file(sito + "/" + n, std::string("vecchio ") + n);
        prove::scrivi_file(locale + "/" + n, std::string("nuovo ") + n);
    }
    Sessione s(true);
    std::string lavoro;
    auto esiti =
        caricamento::carica_relativi(s.tr, {"uno.php", "due.php"}, locale, sito, {}, nullptr, &lavoro);
    ASSERT_EQ(esiti[1].stato, "sovrascritto") << esiti[1].errore.value_or("");
    sh("echo ' correzione' >> " + q(sito + "/due.php"));
    auto esito = annullamento::annulla(*s.remoto, lavoro);
    EXPECT_EQ(esito.ripristinati, std::vector<std::string>{sito + "/uno.php"});
    EXPECT_EQ(esito.cambiati, std::vector<std::string>{sito + "/due.php"});
    EXPECT_EQ(prove::leggi_file(sito + "/uno.php"), "vecchio uno.php");
    EXPECT_EQ(prove::leggi_file(sito + "/due.php"), "nuovo due.php correzione\n");
}

// Senza sudo, nella casa dell'utente: i lavori più vecchi se ne vanno quando
// sono troppi o occupano troppo, e un lavoro rimasto si annulla lo stesso.
TEST_F(Versioni, SenzaSudoLimitiEAnnullamento) {
    sh("chown -R " + q(utente_sito) + ": " + q(sito));
    Sessione s(false, utente_sito, fatto_ssh("PASSWORD_SENZA_SUDO"));
    annullamento::sfoltisci(*s.remoto, 0, 0);
    ASSERT_TRUE(annullamento::lavori(*s.remoto).empty());
    std::vector<std::string> lavori;
    for (size_t misura : {3000u, 2000u, 1000u}) {
        const std::string nome = "f" + std::to_string(misura);
        prove::scrivi_file(sito + "/" + nome, std::string(misura, 'v'));
        sh("chown " + q(utente_sito) + ": " + q(sito + "/" + nome));
        prove::scrivi_file(locale + "/" + nome, "nuovo");
        std::string lavoro;
        auto esiti = caricamento::carica_relativi(s.tr, {nome}, locale, sito, {}, nullptr, &lavoro);
        ASSERT_EQ(esiti[0].stato, "sovrascritto") << esiti[0].errore.value_or("");
        lavori.push_back(lavoro);
        // Un secondo dopo l'altro: l'ordine dei lavori è quello del tempo.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    auto nomi = [&] {
        std::vector<std::string> r;
        for (const auto& l : annullamento::lavori(*s.remoto)) r.push_back(l.nome);
        return r;
    };
    EXPECT_EQ(nomi(), lavori);
    // 3500 byte: il più vecchio (3000) non ci sta più con gli altri due.
    EXPECT_EQ(annullamento::sfoltisci(*s.remoto, 10, 3500), std::vector<std::string>{lavori[0]});
    EXPECT_EQ(nomi(), (std::vector<std::string>{lavori[1], lavori[2]}));
    EXPECT_EQ(annullamento::sfoltisci(*s.remoto, 1, 1 << 20), std::vector<std::string>{lavori[1]});
    EXPECT_EQ(nomi(), std::vector<std::string>{lavori[2]});
    auto esito = annullamento::annulla(*s.remoto, lavori[2]);
    EXPECT_EQ(esito.ripristinati.size(), 1u);
    EXPECT_EQ(prove::leggi_file(sito + "/f1000"), std::string(1000, 'v'));
    EXPECT_EQ(prove::leggi_file(sito + "/f2000"), "nuovo");
    EXPECT_TRUE(nomi().empty());
}

// Annullare quando l'utente del sito ha scambiato una cartella del caricamento con
// un collegamento a una cartella di root: nessun file di root cambia o sparisce.
TEST_F(Versioni, AnnullaAttraversoUnaCartellaScambiata) {
    const std::string di_root = radice + "/di-root";
    fs::create_directories(di_root);
    prove::scrivi_file(di_root + "/x.php", "di root");
    fs::create_directories(sito + "/dir");
    sh("chown -R " + q(utente_sito) + ": " + q(sito) + " && chmod 777 " + q(sito));
    fs::create_directories(locale + "/dir");
    prove::scrivi_file(locale + "/dir/x.php", "nuovo");
    Sessione s(true);
    std::string lavoro;
    auto esiti = caricamento::carica_relativi(s.tr, {"dir/x.php"}, locale, sito, {}, nullptr, &lavoro);
    ASSERT_EQ(esiti[0].stato, "nuovo") << esiti[0].errore.value_or("");
    fs::rename(sito + "/dir", sito + "/dir-vecchia");
    fs::create_symlink(di_root, sito + "/dir");
    sh("chown -h " + q(utente_sito) + ": " + q(sito + "/dir"));
    // Lo stesso nome e lo stesso contenuto nella cartella di root: solo l'identità li distingue.
    prove::scrivi_file(di_root + "/x.php", "nuovo");
    auto esito = annullamento::annulla(*s.remoto, lavoro);
    EXPECT_TRUE(esito.tolti.empty());
    ASSERT_EQ(esito.errori.size(), 1u);
    EXPECT_NE(esito.errori[0].find("collegamento"), std::string::npos) << esito.errori[0];
    EXPECT_EQ(prove::leggi_file(di_root + "/x.php"), "nuovo");
}

// "Mostra differenze" di un file che solo root legge (640 in una cartella 2750):
// letto con sudo; un file binario o più grande di 1 MiB non si mostra, e si dice.
TEST_F(Versioni, DifferenzeDiUnFileDiRoot) {
    fs::create_directories(sito + "/chiusa");
    prove::scrivi_file(sito + "/chiusa/conf.php", "a\nb\nc\n");
    prove::scrivi_file(sito + "/chiusa/img.bin", std::string("PNG\0\1", 5));
    prove::scrivi_file(sito + "/chiusa/grande.txt", std::string((1 << 20) + 1, 'x'));
    sh("chown -R root:www-data " + q(sito + "/chiusa") + " && chmod 2750 " + q(sito + "/chiusa") +
       " && chmod 640 " + q(sito + "/chiusa") + "/*");
    prove::scrivi_file(locale + "/conf.php", "a\nB\nc\n");
    prove::scrivi_file(locale + "/img.bin", "testo");
    Sessione s(true);
    auto d = differenze_file(*s.remoto, locale + "/conf.php", sito + "/chiusa/conf.php", true, true);
    ASSERT_TRUE(d.testo) << d.motivo;
    EXPECT_EQ(*d.testo, "--- " + locale + "/conf.php\n+++ " + sito +
                            "/chiusa/conf.php\n@@ -1,3 +1,3 @@\n a\n-B\n+b\n c\n");
    // Un file che in locale non c'è: tutto aggiunto.
    d = differenze_file(*s.remoto, locale + "/manca", sito + "/chiusa/conf.php", false, true);
    ASSERT_TRUE(d.testo) << d.motivo;
    EXPECT_NE(d.testo->find("@@ -0,0 +1,3 @@\n+a\n+b\n+c\n"), std::string::npos) << *d.testo;
    d = differenze_file(*s.remoto, locale + "/img.bin", sito + "/chiusa/img.bin", true, true);
    EXPECT_FALSE(d.testo);
    EXPECT_NE(d.motivo.find("non è un file di testo"), std::string::npos) << d.motivo;
    d = differenze_file(*s.remoto, locale + "/img.bin", sito + "/chiusa/grande.txt", true, true);
    EXPECT_FALSE(d.testo);
    EXPECT_NE(d.motivo.find("più grande di 1 MiB"), std::string::npos) << d.motivo;
}

// Scaricando: un file locale cambiato (o nato) dopo l'analisi resta com'è, e
// l'errore lo dice; gli altri arrivano.
TEST_F(Versioni, ScaricamentoNonSostituisceUnFileLocaleCambiato) {
    for (const char* n : {"a.php", "b.php", "c.php"})
        prove::scrivi_file(sito + "/" + n, std::string("server ") + n);
    prove::scrivi_file(locale + "/a.php", "locale a");
    prove::scrivi_file(locale + "/b.php", "locale b");
    Sessione s(true);
    auto [differenze, avvisi] = analizza_cartelle(*s.remoto, locale, sito, {}, false, {});
    ASSERT_EQ(differenze.size(), 3u);
    std::map<std::string, Atteso> attesi;
    std::vector<std::string> relativi;
    for (const auto& d : differenze) {
        relativi.push_back(d.percorso);
        auto a = atteso_in_locale(d);
        ASSERT_TRUE(a) << d.percorso;
        attesi[d.percorso] = *a;
    }
    prove::scrivi_file(locale + "/b.php", "locale b, ritoccato");
    prove::scrivi_file(locale + "/c.php", "nato in locale");
    Scaricamento scaricamento(s.tr);
    auto errori = scaricamento.scarica_relativi(relativi, sito, locale, &attesi);
    EXPECT_EQ(errori, (std::vector<std::string>{
                          "b.php: cambiato in locale dopo l'analisi: non sostituito",
                          "c.php: cambiato in locale dopo l'analisi: non sostituito"}));
    EXPECT_EQ(prove::leggi_file(locale + "/a.php"), "server a.php");
    EXPECT_EQ(prove::leggi_file(locale + "/b.php"), "locale b, ritoccato");
    EXPECT_EQ(prove::leggi_file(locale + "/c.php"), "nato in locale");
}

// Un sito su un altro file system (qui /dev/shm) da quello delle versioni: il
// collegamento fisso non si può fare. Il caricamento va avanti e dice che la
// versione di prima non c'è; annullare lascia il file com'è e lo dice.
TEST_F(Versioni, SitoSuUnAltroFileSystem) {
    const std::string altrove = "/dev/shm/ormeggio-versioni-" + std::to_string(::getpid());
    fs::create_directories(altrove);
    struct Togli {
        std::string p;
        ~Togli() { fs::remove_all(p); }
    } togli{altrove};
    prove::scrivi_file(altrove + "/config.php", "vecchio");
    sh("chown root:www-data " + q(altrove + "/config.php") + " && chmod 640 " +
       q(altrove + "/config.php"));
    prove::scrivi_file(locale + "/config.php", "nuovo");
    prove::scrivi_file(locale + "/nuovo.php", "nuovo file");
    Sessione s(true);
    std::string lavoro;
    auto esiti = caricamento::carica_relativi(s.tr, {"config.php", "nuovo.php"}, locale, altrove,
                                              {}, nullptr, &lavoro);
    ASSERT_EQ(esiti.size(), 2u);
    EXPECT_EQ(esiti[0].stato, "sovrascritto") << esiti[0].errore.value_or("");
    EXPECT_NE(esiti[0].errore.value_or("").find("versione precedente non tenuta"), std::string::npos)
        << esiti[0].errore.value_or("");
    EXPECT_EQ(attributi(altrove + "/config.php"), "root:www-data 640\n");
    EXPECT_EQ(esiti[1].stato, "nuovo") << esiti[1].errore.value_or("");
    auto esito = annullamento::annulla(*s.remoto, lavoro);
    EXPECT_EQ(esito.tolti, std::vector<std::string>{altrove + "/nuovo.php"});
    ASSERT_EQ(esito.errori.size(), 1u);
    EXPECT_NE(esito.errori[0].find("config.php"), std::string::npos) << esito.errori[0];
    EXPECT_EQ(prove::leggi_file(altrove + "/config.php"), "nuovo");
    EXPECT_FALSE(fs::exists(altrove + "/nuovo.php"));
}

// I lavori nati nello stesso secondo restano nell'ordine in cui sono nati ("il più
// recente" è quello giusto), e un nome del formato di prima, con i soli secondi,
// va prima di quelli del suo secondo.
TEST(NomiDeiLavori, InOrdineAncheNelloStessoSecondo) {
    std::vector<std::string> nomi;
    for (int i = 0; i < 200; ++i) nomi.push_back(annullamento::nome_lavoro_nuovo());
    const std::regex forma("^[0-9]{18}-[0-9a-f]{16}$");
    for (const auto& n : nomi) EXPECT_TRUE(std::regex_match(n, forma)) << n;
    for (size_t i = 1; i < nomi.size(); ++i) EXPECT_LT(nomi[i - 1], nomi[i]) << i;
    EXPECT_LT(nomi[0].substr(0, 12) + "-ffffffffffffffff", nomi[0]);
}
