// etichetta: ssh
// Un file di root del sito modificato con un editor vero (uno script che aggiunge
// una riga e salva, una volta sul posto e una per rinomina, con i suoi file di
// scorta intorno) attraverso sudo sul server di prova: ogni salvataggio arriva con
// proprietario, gruppo e modo di prima; un cambio fatto sul server dopo l'apertura
// non si sovrascrive senza una scelta; la copia locale sparisce alla fine.
#include "browser/modifica.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "base/quotatura.h"
#include "remote/registro.h"
#include "sessions/impostazioni.h"
#include "supporto/sessione_trasferimenti.h"
#include "supporto/supporto.h"

using namespace ormeggio;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Tipo = EventoModifica::Tipo;

namespace {

class ModificaSulServer : public ::testing::Test {
  protected:
    prove::CasaTemporanea casa;
    const std::string sito = "/srv/ormeggio-modifica-" + std::to_string(::getpid());
    const std::string file = sito + "/conf.ini";
    const std::string controllo = prove::cartella_temporanea("modifica-controllo");
    std::optional<prove::Sessione> sessione;
    std::shared_ptr<Trasferimenti> tr;
    std::unique_ptr<Modifiche> modifiche;

    std::mutex m;
    std::condition_variable cv;
    std::vector<EventoModifica> eventi;

    void SetUp() override {
        if (prove::fatto_ssh("PORTA").empty()) GTEST_SKIP() << "server SSH di prova non avviato";
        fs::create_directories(sito);
        prove::scrivi_file(file, "[db]\nnome=sito\n");
        prove::sh("chown -R root:www-data " + q(sito) + " && chmod 2750 " + q(sito) +
                  " && chmod 640 " + q(file));
        // L'editor: aspetta un segnale per ogni salvataggio, e lascia intorno i file
        // di scorta che un editor vero scrive accanto al file.
        const std::string editor = controllo + "/editor.sh";
        prove::scrivi_file(editor, R"(#!/bin/sh
exec >/dev/null 2>&1 </dev/null
f=$1; d=$(dirname "$f"); n=$(basename "$f"); c=)" + q(controllo) + R"(
attendi() { while [ ! -e "$c/$1" ]; do [ -d "$c" ] || exit 0; sleep 0.02; done; }
printf '%s' "$f" > "$c/aperto.t" && mv "$c/aperto.t" "$c/aperto"
attendi uno
printf 'x\n' > "$d/.$n.swp"; printf 'x\n' > "$d/4913"; rm -f "$d/4913"; cp "$f" "$f~"
printf 'prima riga aggiunta\n' >> "$f"
attendi due
cp "$f" "$d/.$n.nuovo" && printf 'seconda riga aggiunta\n' >> "$d/.$n.nuovo" && mv "$d/.$n.nuovo" "$f"
attendi fine
rm -f "$d/.$n.swp" "$f~"
)");
        ::chmod(editor.c_str(), 0755);
        scrivi_impostazione("editor", q(editor));
        sessione.emplace(true);
        tr = std::make_shared<Trasferimenti>(sessione->remoto);
        modifiche = std::make_unique<Modifiche>(tr, [this](const EventoModifica& e) {
            std::lock_guard l(m);
            eventi.push_back(e);
            cv.notify_all();
        });
    }
    void TearDown() override {
        modifiche.reset();
        std::error_code ec;
        fs::remove_all(sito, ec);
        fs::remove_all(controllo, ec);
    }
    void segnale(const std::string& nome) { prove::scrivi_file(controllo + "/" + nome, ""); }
    // Attende l'n-esimo evento del tipo (da 1) e lo restituisce.
    EventoModifica attendi_evento(Tipo tipo, size_t n = 1) {
        std::unique_lock l(m);
        EventoModifica trovato{};
        const bool ok = cv.wait_for(l, 30s, [&] {
            size_t k = 0;
            for (const auto& e : eventi)
                if (e.tipo == tipo && ++k == n) {
                    trovato = e;
                    return true;
                }
            return false;
        });
        EXPECT_TRUE(ok) << "evento " << static_cast<int>(tipo) << " n. " << n << " mai arrivato";
        return trovato;
    }
    size_t quanti(Tipo tipo) {
        std::lock_guard l(m);
        return static_cast<size_t>(
            std::count_if(eventi.begin(), eventi.end(), [&](auto& e) { return e.tipo == tipo; }));
    }
    std::vector<std::string> nomi_nel_sito() {
        std::vector<std::string> r;
        for (const auto& v : fs::directory_iterator(sito)) r.push_back(v.path().filename());
        std::sort(r.begin(), r.end());
        return r;
    }
};

}  // namespace

TEST_F(ModificaSulServer, DueSalvataggiTengonoProprietarioGruppoEModo) {
    const auto id = modifiche->apri(file, false);
    attendi_evento(Tipo::aperto);
    ASSERT_TRUE(prove::attendi([&] { return fs::exists(controllo + "/aperto"); }));
    const std::string locale = prove::leggi_file(controllo + "/aperto");
    // La copia privata: cartella 700, file 600, dell'utente locale.
    EXPECT_EQ(prove::modo(fs::path(locale).parent_path()), 0700u);
    EXPECT_EQ(prove::modo(locale), 0600u);
    EXPECT_EQ(prove::modo(modifiche->cartella()), 0700u);
    EXPECT_EQ(prove::leggi_file(locale), "[db]\nnome=sito\n");

    segnale("uno");
    EXPECT_NE(attendi_evento(Tipo::salvato).testo.find("verificato"), std::string::npos);
    EXPECT_EQ(prove::leggi_file(file), "[db]\nnome=sito\nprima riga aggiunta\n");
    EXPECT_EQ(prove::attributi(file), "root:www-data 640\n");

    segnale("due");
    attendi_evento(Tipo::salvato, 2);
    EXPECT_EQ(prove::leggi_file(file),
              "[db]\nnome=sito\nprima riga aggiunta\nseconda riga aggiunta\n");
    EXPECT_EQ(prove::attributi(file), "root:www-data 640\n");
    // Nessun file di scorta (né il temporaneo della rinomina) è partito.
    EXPECT_EQ(nomi_nel_sito(), std::vector<std::string>{"conf.ini"});
    EXPECT_EQ(modifiche->elenco().size(), 1u);

    segnale("fine");  // l'editor si chiude: la modifica finisce
    attendi_evento(Tipo::chiuso);
    EXPECT_FALSE(fs::exists(locale));
    EXPECT_FALSE(fs::exists(fs::path(locale).parent_path()));
    EXPECT_TRUE(modifiche->elenco().empty());
    EXPECT_EQ(quanti(Tipo::salvato), 2u);
    EXPECT_EQ(quanti(Tipo::errore), 0u);
    // Una riga del registro per salvataggio.
    size_t righe = 0;
    for (const auto& r : prove::righe_file(registro::FILE_REGISTRO()))
        righe += r.find("modifica: " + file + " salvato sul server") != std::string::npos;
    EXPECT_EQ(righe, 2u);
    (void)id;
}

TEST_F(ModificaSulServer, CambioSulServerNonSiSovrascriveSenzaScelta) {
    const auto id = modifiche->apri(file, false);
    ASSERT_TRUE(prove::attendi([&] { return fs::exists(controllo + "/aperto"); }));
    // Un collega corregge il file sul server dopo l'apertura.
    prove::sh("printf 'correzione=1\\n' >> " + q(file));
    const std::string corretto = prove::leggi_file(file);

    segnale("uno");
    EXPECT_NE(attendi_evento(Tipo::conflitto).testo.find("cambiato sul server"),
              std::string::npos);
    EXPECT_EQ(prove::leggi_file(file), corretto);
    EXPECT_TRUE(modifiche->elenco().front().in_conflitto);
    const std::string diff = modifiche->differenze(id);
    EXPECT_NE(diff.find("-correzione=1"), std::string::npos) << diff;
    EXPECT_NE(diff.find("+prima riga aggiunta"), std::string::npos) << diff;

    // Accanto: un file nuovo con la copia dell'utente; quello del server resta.
    modifiche->risolvi(id, SceltaConflitto::accanto);
    EXPECT_NE(attendi_evento(Tipo::salvato).testo.find("accanto"), std::string::npos);
    EXPECT_EQ(prove::leggi_file(file), corretto);
    auto nomi = nomi_nel_sito();
    ASSERT_EQ(nomi.size(), 2u);
    EXPECT_TRUE(nomi[1].starts_with("conf.ini.ormeggio-")) << nomi[1];
    EXPECT_EQ(prove::leggi_file(sito + "/" + nomi[1]), "[db]\nnome=sito\nprima riga aggiunta\n");

    // Il salvataggio dopo trova ancora il server cambiato: di nuovo la domanda.
    segnale("due");
    attendi_evento(Tipo::conflitto, 2);
    EXPECT_EQ(prove::leggi_file(file), corretto);
    modifiche->risolvi(id, SceltaConflitto::sovrascrivi);
    attendi_evento(Tipo::salvato, 2);
    EXPECT_EQ(prove::leggi_file(file),
              "[db]\nnome=sito\nprima riga aggiunta\nseconda riga aggiunta\n");
    EXPECT_EQ(prove::attributi(file), "root:www-data 640\n");

    segnale("fine");
    attendi_evento(Tipo::chiuso);
    EXPECT_EQ(quanti(Tipo::errore), 0u);
}

// Salva accanto fa un file nuovo dal file aperto: di chi era il file aperto e non
// più leggibile di lui né di un file nuovo della cartella, anche in una cartella
// dell'utente del sito dove un file nuovo nascerebbe suo e 644.
TEST_F(ModificaSulServer, SalvaAccantoTieneProprietarioGruppoEModoDelFileAperto) {
    const std::string sito_utente = prove::fatto_ssh("UTENTE_SENZA_SUDO");
    struct Caso {
        std::string cartella, modo_cartella, file, modo_file, atteso;
    };
    const std::vector<Caso> casi{
        {sito_utente + ":" + sito_utente, "755", "root:www-data", "640", "root:www-data 640\n"},
        {"root:www-data", "2750", "root:root", "600", "root:root 600\n"},
        {"root:www-data", "2770", sito_utente + ":www-data", "664",
         sito_utente + ":www-data 660\n"},
    };
    for (size_t k = 0; k < casi.size(); ++k) {
        const Caso& c = casi[k];
        SCOPED_TRACE(c.atteso);
        const std::string nome = "wp-config-" + std::to_string(k) + ".php";
        const std::string aperto = sito + "/" + nome;
        prove::scrivi_file(aperto, "<?php define('DB_PASSWORD', 'segreto');\n");
        prove::sh("chown " + c.cartella + " " + q(sito) + " && chmod " + c.modo_cartella + " " +
                  q(sito) + " && chown " + c.file + " " + q(aperto) + " && chmod " + c.modo_file +
                  " " + q(aperto));
        {
            std::lock_guard l(m);
            eventi.clear();
        }
        const std::string scrivi = controllo + "/scrivi-" + std::to_string(k);
        const std::string fine = controllo + "/fine-" + std::to_string(k);
        const auto id = modifiche->apri(
            aperto, false,
            ComandoEditor{{"/bin/sh", "-c",
                           "exec >/dev/null 2>&1; while [ ! -e \"$2\" ]; do sleep 0.02; done; "
                           "printf '// mia\\n' >> \"$1\"; "
                           "while [ ! -e \"$3\" ]; do sleep 0.02; done",
                           "editor", "{}", scrivi, fine},
                          true});
        // Un collega cambia il file dopo l'apertura: il salvataggio chiede che fare.
        prove::sh("printf '// collega\\n' >> " + q(aperto));
        prove::scrivi_file(scrivi, "");
        attendi_evento(Tipo::conflitto);
        modifiche->risolvi(id, SceltaConflitto::accanto);
        EXPECT_NE(attendi_evento(Tipo::salvato).testo.find("accanto"), std::string::npos);
        std::string accanto;
        for (const auto& n : nomi_nel_sito())
            if (n.starts_with(nome + ".ormeggio-")) accanto = sito + "/" + n;
        ASSERT_FALSE(accanto.empty());
        EXPECT_EQ(prove::leggi_file(accanto), "<?php define('DB_PASSWORD', 'segreto');\n// mia\n");
        EXPECT_EQ(prove::attributi(accanto), c.atteso);

        // L'editor si chiude: il file del server è ancora cambiato, la copia si lascia.
        prove::scrivi_file(fine, "");
        attendi_evento(Tipo::conflitto, 2);
        modifiche->risolvi(id, SceltaConflitto::lascia);
        attendi_evento(Tipo::chiuso);
        EXPECT_EQ(quanti(Tipo::errore), 0u);
    }
}

// Visualizza: copia in sola lettura, nessun ritorno; e la fine di tutte le modifiche
// (uscita dal programma, connessione chiusa) aspetta il caricamento in corso.
TEST_F(ModificaSulServer, SolaLetturaEFineCheAspettaIlCaricamento) {
    const std::string visto = controllo + "/visto";
    Modifiche::Info info{};
    modifiche->apri(file, true,
                    ComandoEditor{{"/bin/sh", "-c",
                                   "cat \"$1\" > \"$2\"; exec sleep 30 >/dev/null 2>&1",
                                   "vedi", "{}", visto},
                                  true});
    ASSERT_EQ(modifiche->elenco().size(), 1u);
    info = modifiche->elenco().front();
    EXPECT_TRUE(info.sola_lettura);
    EXPECT_EQ(prove::modo(info.locale), 0400u);

    const auto id = modifiche->apri(file, false);
    ASSERT_TRUE(prove::attendi([&] { return fs::exists(controllo + "/aperto"); }));
    // Una seconda copia modificabile dello stesso file no.
    EXPECT_THROW(modifiche->apri(file, false), std::runtime_error);
    EXPECT_EQ(modifiche->elenco().size(), 2u);
    segnale("uno");
    // Appena la copia locale cambia, prima che il caricamento finisca: la fine lo aspetta.
    ASSERT_TRUE(prove::attendi([&] {
        return prove::leggi_file(prove::leggi_file(controllo + "/aperto"))
                   .find("prima riga") != std::string::npos;
    }));
    std::mutex mf;
    std::condition_variable cf;
    bool finito = false;
    modifiche->termina_tutte([&] {
        std::lock_guard l(mf);
        finito = true;
        cf.notify_all();
    });
    {
        std::unique_lock l(mf);
        ASSERT_TRUE(cf.wait_for(l, 30s, [&] { return finito; }));
    }
    EXPECT_EQ(prove::leggi_file(file), "[db]\nnome=sito\nprima riga aggiunta\n");
    EXPECT_EQ(prove::attributi(file), "root:www-data 640\n");
    EXPECT_TRUE(modifiche->elenco().empty());
    EXPECT_EQ(modifiche->cartella(), "");
    EXPECT_FALSE(fs::exists(info.locale));
    EXPECT_EQ(quanti(Tipo::chiuso), 2u);
    segnale("due");
    segnale("fine");
    (void)id;
}
