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

#include "base/quotatura.h"
#include "browser/analisi.h"
#include "browser/annullamento.h"
#include "browser/caricamento.h"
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
    const Caso casi[] = {
        {"uguale.php", [](const std::string& p) { return visto(p); }, true},
        {"uguale-sha.php", con_sha, true},
        {"aggiunta.php",
         [](const std::string& p) {
             Atteso a = visto(p);
             sh("echo '// correzione urgente' >> " + q(p));
             return a;
         },
         false},
        // Stessa misura e stessa modifica, contenuto diverso: lo vede solo l'impronta.
        {"stessa-misura.php",
         [&](const std::string& p) {
             Atteso a = con_sha(p);
             sh("cp -p " + q(p) + " " + q(p + ".t") + " && printf VECCHIO > " + q(p) +
                " && touch -r " + q(p + ".t") + " " + q(p) + " && rm " + q(p + ".t"));
             return a;
         },
         false},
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
    EXPECT_EQ(gruppi.back().first, "cambiato");
    EXPECT_EQ(gruppi.back().second.size(), 1u);
}
