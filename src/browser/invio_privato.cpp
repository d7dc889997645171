#include "browser/invio_privato.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <semaphore>

#include "base/i18n.h"
#include "base/in_parallelo.h"
#include "base/percorsi.h"
#include "base/quotatura.h"
#include "base/utf8.h"
#include "browser/caricamento.h"
#include "remote/comandi_raggruppati.h"
#include "remote/uscite.h"

namespace ormeggio::caricamento {

namespace fs = std::filesystem;

namespace {

// Invii SFTP contemporanei: ogni file costa qualche giro di andata e ritorno
// (apertura, scrittura, chiusura), e con un server lontano trecento file piccoli
// uno dopo l'altro sono quindici secondi. I file grandi invece si dividono la
// banda: pochi alla volta, perché ognuno tiene in volo parecchi MiB.
constexpr size_t INVII_IN_PARALLELO = 32;
constexpr size_t GRANDI_IN_PARALLELO = 2;
constexpr uintmax_t SOGLIA_GRANDE = 4u << 20;

std::string testo_uscita(const std::string& uscita, int codice) {
    std::string testo(senza_spazi(utf8_valido(uscita)));
    return testo.empty() ? t("uscita {codice}", {{"codice", std::to_string(codice)}}) : testo;
}

// Gli attributi di una destinazione: 2 se non c'è, altro se non si leggono. Un
// collegamento di un altro account lascia il posto a un file nuovo: i suoi
// attributi non vengono da ciò a cui punta, che chi lo ha piantato sceglie (un
// programma di root con setuid). Di quelli di root o di chi si collega sì.
constexpr const char* FUNZIONE_ATTRIBUTI = R"sh(a() {
  if [ -L "$1" ]; then
    case $(stat -c %u -- "$1") in 0|"${SUDO_UID:-$(id -u)}") ;; *) return 2 ;; esac
  fi
  if [ -e "$1" ] || [ -L "$1" ]; then stat -L -c '%U|%G|%a' -- "$1" || return 3; else return 2; fi
}
)sh";

}  // namespace

CaricoMolti::CaricoMolti(Trasferimenti& tr_,
                         const std::vector<std::pair<std::string, std::string>>& coppie_,
                         Lavoro* lavoro_)
    : tr(tr_),
      coppie(coppie_),
      lavoro(lavoro_),
      n(coppie_.size()),
      esiti(n),
      fatto(n, false),
      misure(n, 0),
      fermato(n, 0),
      saltato(n, 0),
      arrivato(n, 0),
      in_home(n),
      errore_invio(n) {
    uint64_t totale = 0;
    for (size_t i = 0; i < n; ++i) {
        std::error_code ec;
        misure[i] = fs::file_size(coppie[i].first, ec);
        if (ec) misure[i] = 0;
        totale += misure[i];
    }
    if (lavoro) lavoro->aggiungi(n, totale);
    const std::string privata = tr._cartella_temporanea();
    chiave = tr.remoto->client->impronta_host() + "|" + privata;
    // Lo stesso lavoro (le stesse coppie) già interrotto: i file che sono già sul
    // server uguali a quelli locali non ripartono. Le impronte di tutti in pochi
    // comandi; chi non si è potuto guardare riparte come gli altri.
    std::string tutte;
    for (const auto& [locale, remoto] : coppie) tutte += locale + '\0' + remoto + '\0';
    chiave_lavoro = chiave + "|" + std::to_string(n) + "|" +
                    std::to_string(std::hash<std::string>{}(tutte));
    if (Trasferimenti::era_interrotto(chiave_lavoro)) {
        if (lavoro) lavoro->corrente(t("Controllo i file già caricati…"));
        auto al_posto = gia_al_posto(tr, coppie);
        for (size_t i = 0; i < n; ++i)
            if (al_posto[i] && *al_posto[i]) {
                saltato[i] = 1;
                if (lavoro) lavoro->fatto(1, misure[i]);
            }
    }
    for (size_t i = 0; i < n; ++i) {
        const std::string nome = Trasferimenti::nome_temporaneo(
            Trasferimenti::_PREFISSO_TEMPORANEO, ultimo_componente(coppie[i].second));
        in_home[i] = privata + "/" + nome;
        Trasferimenti::in_uso(nome, true);
    }
}

CaricoMolti::~CaricoMolti() {
    for (const auto& p : in_home)
        if (!p.empty()) Trasferimenti::in_uso(p.substr(p.rfind('/') + 1), false);
}

namespace {

// Gli attributi delle destinazioni (e delle loro cartelle, per i file nuovi)
// prima di toccare qualsiasi cosa, in un passaggio solo.
void leggi_attributi(CaricoMolti& c) {
    std::vector<std::string> cartelle;
    std::map<std::string, size_t> indice_cartella;
    for (const auto& [locale, remoto] : c.coppie) {
        std::string d = cartella_di(remoto);
        if (indice_cartella.emplace(d, cartelle.size()).second) cartelle.push_back(d);
    }
    std::vector<std::string> passi;
    for (const auto& [locale, remoto] : c.coppie) passi.push_back("a " + q(remoto));
    for (const auto& d : cartelle) passi.push_back("a " + q(d));
    auto letti =
        esegui_raggruppati(*c.tr.remoto, passi, FUNZIONE_ATTRIBUTI, std::string("attributi"));
    std::vector<std::optional<Attributi>> di_cartella(cartelle.size());
    for (size_t k = 0; k < cartelle.size(); ++k) {
        const auto& e = letti[c.n + k];
        if (!e.errore && e.codice == 0)
            di_cartella[k] = attributi_derivati(attributi_da_stat(utf8_valido(e.uscita)),
                                                _MASCHERA_FILE_NUOVO);
    }
    for (size_t i = 0; i < c.n; ++i) {
        Esito& es = c.esiti[i];
        es.percorso = utf8_valido(c.coppie[i].second);
        const auto& e = letti[i];
        std::optional<Attributi> attributi;
        if (!e.errore && e.codice == 0) attributi = attributi_da_stat(utf8_valido(e.uscita));
        if (!e.errore && e.codice == 2) {
            es.nuovo = true;
            es.attributi = di_cartella[indice_cartella[cartella_di(c.coppie[i].second)]];
        } else if (attributi) {
            es.attributi = attributi;
        } else {
            // C'è ma non si legge: trattarlo da nuovo darebbe a un file 600 il
            // modo della cartella. Resta com'è.
            es.stato = "errore";
            es.errore = t("attributi della destinazione non leggibili") + ": " +
                        (e.errore ? *e.errore : testo_uscita(e.uscita, e.codice));
            c.fatto[i] = true;
        }
    }
}

// Un file nella cartella privata. Una copia privata a metà si butta:
// l'annullamento non aspetta la fine di un file grande.
void invia_uno(CaricoMolti& c, size_t i) {
    ssh::Avanzamento avanza;
    uint64_t contati = 0;
    if (c.lavoro) {
        c.lavoro->corrente(c.coppie[i].second);
        avanza = [lavoro = c.lavoro, &contati](uint64_t confermati) {
            lavoro->byte(confermati - contati);
            contati = confermati;
            lavoro->controlla();
        };
    }
    try {
        c.tr.remoto->sftp->invia(c.coppie[i].first, c.in_home[i], avanza);
    } catch (const Annullato&) {
        c.fermato[i] = 2;
    } catch (const std::exception& e) {
        c.errore_invio[i] = t("trasferimento non riuscito") + ": " + utf8_valido(e.what());
    }
}

// Ogni file nella cartella privata, con alcuni invii in volo insieme. Un file la
// cui destinazione non si legge è partito per niente: la sua copia privata se ne
// va con le altre rimaste (togli_resti).
void invia_tutti(CaricoMolti& c) {
    std::atomic<size_t> prossimo{0};
    std::counting_semaphore<GRANDI_IN_PARALLELO> grandi(GRANDI_IN_PARALLELO);
    auto invia = [&] {
        for (size_t i; (i = prossimo++) < c.n;) {
            if (c.saltato[i]) continue;
            if (Lavoro::annullato(c.lavoro)) {
                c.fermato[i] = 1;
                continue;
            }
            const bool grande = c.misure[i] >= SOGLIA_GRANDE;
            if (grande) grandi.acquire();
            struct Rilascia {
                std::counting_semaphore<GRANDI_IN_PARALLELO>* s;
                ~Rilascia() {
                    if (s) s->release();
                }
            } rilascia{grande ? &grandi : nullptr};
            // Dopo l'attesa di un posto per i grandi l'annullamento può essere arrivato.
            if (Lavoro::annullato(c.lavoro)) {
                c.fermato[i] = 1;
                continue;
            }
            invia_uno(c, i);
        }
    };
    in_parallelo(std::min(INVII_IN_PARALLELO, c.n), INVII_IN_PARALLELO, [&](size_t) { invia(); });
}

}  // namespace

void attributi_e_invio(CaricoMolti& c) {
    in_parallelo(2, 2, [&](size_t k) { k == 0 ? leggi_attributi(c) : invia_tutti(c); });
    // Un file che non è arrivato nemmeno nella cartella privata fallisce per questo,
    // anche se la sua destinazione non si leggeva (una connessione caduta fa l'uno e
    // l'altro). Una connessione caduta: chi non è arrivato nella cartella privata
    // non ha toccato la sua destinazione.
    const bool caduta = !c.tr.remoto->client->aperta();
    for (size_t i = 0; i < c.n; ++i) {
        Esito& es = c.esiti[i];
        if (c.saltato[i]) {
            es = Esito{};
            es.percorso = utf8_valido(c.coppie[i].second);
            es.stato = "già al posto";
            c.fatto[i] = true;
        } else if (c.fermato[i]) {
            es.percorso = utf8_valido(c.coppie[i].second);
            es.stato = c.fermato[i] == 1 ? "non iniziato" : "annullato";
            es.errore.reset();
            c.fatto[i] = true;
        } else if (c.errore_invio[i]) {
            es.stato = caduta ? "non iniziato" : "errore";
            es.errore = *c.errore_invio[i];
            c.fatto[i] = true;
            if (c.lavoro) c.lavoro->fatto(1);
        } else if (c.fatto[i] && c.lavoro) {
            c.lavoro->fatto(1);
        }
    }
}

void togli_resti(CaricoMolti& c) {
    std::vector<std::string> resti;
    bool interrotto = false;
    for (size_t i = 0; i < c.n; ++i) {
        if (!c.arrivato[i] && !c.saltato[i]) resti.push_back(c.in_home[i]);
        const std::string& s = c.esiti[i].stato;
        interrotto =
            interrotto || s == "annullato" || s == "non iniziato" || s == "esito sconosciuto";
    }
    if (interrotto) Trasferimenti::segna_interrotto(c.chiave_lavoro);
    try {
        if (!resti.empty()) c.tr.remoto->sftp->rimuovi_molti(resti);
    } catch (...) {
    }
}

}  // namespace ormeggio::caricamento
