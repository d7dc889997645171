#include "browser/caricamento.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <algorithm>
#include <atomic>
#include <map>
#include <semaphore>
#include <set>
#include <stdexcept>
#include <system_error>
#include <variant>

#include "base/descrittore.h"
#include "base/i18n.h"
#include "base/impronte.h"
#include "base/in_parallelo.h"
#include "base/percorsi.h"
#include "base/quotatura.h"
#include "base/utf8.h"
#include "browser/annullamento.h"
#include "compare/esclusioni.h"
#include "remote/comandi_raggruppati.h"
#include "remote/uscite.h"
#include "sessions/ssh_modulo.h"

namespace ormeggio::caricamento {

namespace fs = std::filesystem;

namespace {

constexpr size_t BLOCCO_IMPRONTA = 1048576;
// Invii SFTP contemporanei: ogni file costa qualche giro di andata e ritorno
// (apertura, scrittura, chiusura), e con un server lontano trecento file piccoli
// uno dopo l'altro sono quindici secondi. I file grandi invece si dividono la
// banda: pochi alla volta, perché ognuno tiene in volo parecchi MiB.
constexpr size_t INVII_IN_PARALLELO = 32;
constexpr size_t GRANDI_IN_PARALLELO = 2;
constexpr uintmax_t SOGLIA_GRANDE = 4u << 20;
// Un lotto dell'agente dura al più qualche decimo di secondo: tanto aspetta un
// annullamento arrivato mentre i file si collocano.
constexpr size_t FILE_PER_LOTTO = 64;
constexpr uint64_t BYTE_PER_LOTTO = 32u << 20;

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

std::optional<Attributi> attributi_derivati(const std::optional<Attributi>& cartella,
                                            unsigned maschera) {
    if (!cartella || cartella->modo.empty()) return std::nullopt;
    unsigned modo = 0;
    for (char c : cartella->modo) {
        if (c < '0' || c > '7') return std::nullopt;
        modo = modo * 8 + static_cast<unsigned>(c - '0');
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "%03o", modo & maschera);
    Attributi r = *cartella;
    r.modo = buf;
    return r;
}

std::optional<Attributi> _attributi_per_file_nuovo(Remoto& r, const std::string& cartella_remota) {
    return attributi_derivati(r.attributi_di(cartella_remota), _MASCHERA_FILE_NUOVO);
}

std::optional<Attributi> _attributi_per_cartella_nuova(Remoto& r,
                                                       const std::string& cartella_genitore) {
    return attributi_derivati(r.attributi_di(cartella_genitore), _MASCHERA_CARTELLA_NUOVA);
}

std::vector<std::optional<std::string>> _assicura_cartelle(Trasferimenti& tr,
                                                          const std::vector<std::string>& cartelle,
                                                          std::vector<std::string>* create) {
    std::vector<std::optional<std::string>> errori(cartelle.size());
    // Ogni cartella con tutti i suoi genitori, ciascuno una volta, i genitori prima.
    std::vector<std::string> catena;
    std::map<std::string, size_t> posto;
    std::vector<std::vector<size_t>> passi_di(cartelle.size());
    for (size_t i = 0; i < cartelle.size(); ++i) {
        std::string c = cartelle[i];
        while (c.size() > 1 && c.back() == '/') c.pop_back();
        if (c.empty() || c == "/" || c == ".") continue;
        for (size_t k = c.front() == '/' ? 1 : 0;; ++k) {
            k = c.find('/', k);
            const std::string parte = c.substr(0, k);
            auto [it, nuovo] = posto.emplace(parte, catena.size());
            if (nuovo) catena.push_back(parte);
            passi_di[i].push_back(it->second);
            if (k == std::string::npos) break;
        }
    }
    if (catena.empty()) return errori;
    std::vector<std::string> argomenti{"cartelle"};
    argomenti.insert(argomenti.end(), catena.begin(), catena.end());
    std::string descrizione = "mkdir --";
    for (size_t k = 0; k < catena.size() && k < 20; ++k) descrizione += " " + q(catena[k]);
    if (catena.size() > 20)
        descrizione += " " + t("(e altri {n})", {{"n", std::to_string(catena.size() - 20)}});
    auto r = tr.remoto->chiedi_agente(argomenti, descrizione, std::string("cartelle"));
    std::vector<std::optional<std::string>> di_passo(catena.size());
    if (!r.codice || *r.codice != 0) {
        const std::string motivo = r.codice ? testo_uscita(r.errori, *r.codice) : *r.guasto;
        for (size_t k = 0; k < catena.size(); ++k)
            di_passo[k] = t("Non riesco a sapere se {percorso} esiste: {e}",
                            {{"percorso", utf8_valido(catena[k])}, {"e", motivo}});
    } else {
        std::vector<bool> visto(catena.size(), false);
        for (const auto& rec : record_agente(r.uscita)) {
            if (rec.indice >= catena.size()) continue;
            visto[rec.indice] = true;
            const std::string mostrato = utf8_valido(catena[rec.indice]);
            const std::string e = testo_agente(rec.testo);
            if (rec.passo == "f")
                di_passo[rec.indice] =
                    t("{percorso} esiste ed e' un file, non una cartella", {{"percorso", mostrato}});
            else if (rec.passo == "x")
                di_passo[rec.indice] = t("Creazione della cartella {percorso} non riuscita: {e}",
                                         {{"percorso", mostrato}, {"e", e}});
            else if (rec.passo == "a")
                di_passo[rec.indice] = t("attributi non applicati") + ": " + mostrato + ": " + e;
            else if (rec.passo == "c" && create)
                create->push_back(catena[rec.indice]);
            else if (rec.passo != "c" && rec.passo != "e")
                di_passo[rec.indice] = t("Non riesco a sapere se {percorso} esiste: {e}",
                                         {{"percorso", mostrato}, {"e", e}});
        }
        for (size_t k = 0; k < catena.size(); ++k)
            if (!visto[k])
                di_passo[k] = t("Non riesco a sapere se {percorso} esiste: {e}",
                                {{"percorso", utf8_valido(catena[k])}, {"e", t("esito mancante")}});
    }
    // Una cartella fallisce con il primo dei suoi livelli che è fallito.
    for (size_t i = 0; i < cartelle.size(); ++i)
        for (size_t k : passi_di[i])
            if (di_passo[k]) {
                errori[i] = di_passo[k];
                break;
            }
    return errori;
}

void _assicura_cartella_remota(Trasferimenti& tr, const std::string& percorso) {
    _assicura_cartelle_remote(tr, {percorso});
}

void _assicura_cartelle_remote(Trasferimenti& tr, const std::vector<std::string>& percorsi) {
    for (auto& e : _assicura_cartelle(tr, percorsi))
        if (e) throw std::runtime_error(*e);
}

std::string _impronta_locale(const std::string& percorso_locale) {
    Descrittore f(::open(percorso_locale.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!f.aperto()) throw std::system_error(errno, std::system_category(), percorso_locale);
    struct stat st {};
    if (::fstat(f.fd(), &st) != 0 || !S_ISREG(st.st_mode))
        throw std::runtime_error(percorso_locale + ": " + t("non è un file regolare"));
    ::fcntl(f.fd(), F_SETFL, ::fcntl(f.fd(), F_GETFL) & ~O_NONBLOCK);
    try {
        return impronta_fd(libcrypto(), Algoritmo::sha256, f.fd(), BLOCCO_IMPRONTA);
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), percorso_locale);
    }
}

namespace {

std::optional<std::string> confronta_impronte(const std::string& percorso_locale,
                                              const std::string& trovata) {
    std::string attesa;
    try {
        attesa = _impronta_locale(percorso_locale);
    } catch (const std::exception& e) {
        return t("verifica non riuscita") + ": " + utf8_valido(e.what());
    }
    if (trovata == attesa) return std::nullopt;
    return t("il file sul server non corrisponde a quello locale (atteso {atteso}, trovato "
             "{trovato})",
             {{"atteso", attesa.substr(0, 12)}, {"trovato", trovata.substr(0, 12)}});
}

}  // namespace

std::optional<std::string> _verifica_impronta(Remoto& r, const std::string& percorso_locale,
                                              const std::string& percorso_remoto) {
    auto [trovata, errore] = r.impronta(percorso_remoto);
    if (errore) return t("verifica non riuscita") + ": " + *errore;
    return confronta_impronte(percorso_locale, *trovata);
}

namespace {

// Com'è adesso il file che non è più quello atteso, dal record dell'agente.
std::string descrivi_trovato(const std::string& trovato) {
    if (trovato == "assente") return t("non c'è più");
    if (trovato == "presente") return t("ora c'è un file");
    unsigned long long misura = 0;
    long long tempo = 0;
    if (std::sscanf(trovato.c_str(), "%llu %lld", &misura, &tempo) == 2) {
        char quando[32] = "?";
        const time_t t0 = static_cast<time_t>(tempo);
        struct tm tm {};
        if (::localtime_r(&t0, &tm)) std::strftime(quando, sizeof quando, "%Y-%m-%d %H:%M:%S", &tm);
        return t("ora {byte} byte, modificato {quando}",
                 {{"byte", std::to_string(misura)}, {"quando", quando}});
    }
    return utf8_valido(trovato);
}

}  // namespace

std::string testo_atteso(const std::optional<Atteso>& atteso) {
    if (!atteso) return "";
    if (atteso->assente) return "assente";
    std::string s = std::to_string(atteso->dimensione) + " " + std::to_string(atteso->modificato);
    if (!atteso->impronta.empty()) s += " " + atteso->impronta;
    return s;
}

std::vector<Esito> _carica_file_molti(
    Trasferimenti& tr, const std::vector<std::pair<std::string, std::string>>& coppie,
    const std::vector<std::optional<Atteso>>& attesi, const std::string& versioni,
    Lavoro* lavoro) {
    Remoto& r = *tr.remoto;
    const size_t n = coppie.size();
    std::vector<Esito> esiti(n);
    std::vector<bool> fatto(n, false);
    if (n == 0) return esiti;
    std::vector<uint64_t> misure(n, 0);
    {
        uint64_t totale = 0;
        for (size_t i = 0; i < n; ++i) {
            std::error_code ec;
            misure[i] = fs::file_size(coppie[i].first, ec);
            if (ec) misure[i] = 0;
            totale += misure[i];
        }
        if (lavoro) lavoro->aggiungi(n, totale);
    }
    // Come si è fermato l'invio di ogni file: 0 finito (bene o male), 1 mai partito,
    // 2 interrotto dall'annullamento. char: i thread scrivono insieme, ciascuno i suoi.
    std::vector<char> fermato(n, 0);

    // 2. Ogni file nella cartella privata, con alcuni invii in volo insieme,
    //    mentre si leggono gli attributi (1): nessuno dei due aspetta l'altro. Un
    //    file la cui destinazione non si legge è partito per niente: la sua copia
    //    privata se ne va con le altre rimaste (4).
    const std::string privata = tr._cartella_temporanea();
    const std::string chiave = tr.remoto->client->impronta_host() + "|" + privata;
    // Lo stesso lavoro (le stesse coppie) già interrotto: i file che sono già sul
    // server uguali a quelli locali non ripartono. Le impronte di tutti in pochi
    // comandi; chi non si è potuto guardare riparte come gli altri.
    const std::string chiave_lavoro = [&] {
        std::string tutte;
        for (const auto& [locale, remoto] : coppie) tutte += locale + '\0' + remoto + '\0';
        return chiave + "|" + std::to_string(coppie.size()) + "|" +
               std::to_string(std::hash<std::string>{}(tutte));
    }();
    std::vector<char> saltato(n, 0);
    if (Trasferimenti::era_interrotto(chiave_lavoro)) {
        if (lavoro) lavoro->corrente(t("Controllo i file già caricati…"));
        auto al_posto = gia_al_posto(tr, coppie);
        for (size_t i = 0; i < n; ++i)
            if (al_posto[i] && *al_posto[i]) {
                saltato[i] = 1;
                if (lavoro) lavoro->fatto(1, misure[i]);
            }
    }
    std::vector<std::string> in_home(n);
    for (size_t i = 0; i < n; ++i) {
        const std::string nome =
            Trasferimenti::nome_temporaneo(Trasferimenti::_PREFISSO_TEMPORANEO,
                                           ultimo_componente(coppie[i].second));
        in_home[i] = privata + "/" + nome;
        Trasferimenti::in_uso(nome, true);
    }
    struct FineUso {
        const std::vector<std::string>& nomi;
        ~FineUso() {
            for (const auto& p : nomi) Trasferimenti::in_uso(p.substr(p.rfind('/') + 1), false);
        }
    } fine_uso{in_home};
    std::vector<std::optional<std::string>> errore_invio(n);
    auto leggi_attributi = [&] {
        // 1. Gli attributi delle destinazioni (e delle loro cartelle, per i file
        //    nuovi) prima di toccare qualsiasi cosa, in un passaggio solo.
        std::vector<std::string> cartelle;
        std::map<std::string, size_t> indice_cartella;
        for (const auto& [locale, remoto] : coppie) {
            std::string c = cartella_di(remoto);
            if (indice_cartella.emplace(c, cartelle.size()).second) cartelle.push_back(c);
        }
        std::vector<std::string> passi;
        for (const auto& [locale, remoto] : coppie) passi.push_back("a " + q(remoto));
        for (const auto& c : cartelle) passi.push_back("a " + q(c));
        auto letti = esegui_raggruppati(r, passi, FUNZIONE_ATTRIBUTI, std::string("attributi"));
        std::vector<std::optional<Attributi>> di_cartella(cartelle.size());
        for (size_t k = 0; k < cartelle.size(); ++k) {
            const auto& e = letti[n + k];
            if (!e.errore && e.codice == 0)
                di_cartella[k] = attributi_derivati(attributi_da_stat(utf8_valido(e.uscita)),
                                                    _MASCHERA_FILE_NUOVO);
        }
        for (size_t i = 0; i < n; ++i) {
            Esito& es = esiti[i];
            es.percorso = utf8_valido(coppie[i].second);
            const auto& e = letti[i];
            std::optional<Attributi> attributi;
            if (!e.errore && e.codice == 0) attributi = attributi_da_stat(utf8_valido(e.uscita));
            if (!e.errore && e.codice == 2) {
                es.nuovo = true;
                es.attributi = di_cartella[indice_cartella[cartella_di(coppie[i].second)]];
            } else if (attributi) {
                es.attributi = attributi;
            } else {
                // C'è ma non si legge: trattarlo da nuovo darebbe a un file 600 il
                // modo della cartella. Resta com'è.
                es.stato = "errore";
                es.errore = t("attributi della destinazione non leggibili") + ": " +
                            (e.errore ? *e.errore : testo_uscita(e.uscita, e.codice));
                fatto[i] = true;
            }
        }

    };
    auto invia_tutti = [&] {
        {
            std::atomic<size_t> prossimo{0};
            std::counting_semaphore<GRANDI_IN_PARALLELO> grandi(GRANDI_IN_PARALLELO);
            auto invia = [&] {
                for (size_t i; (i = prossimo++) < n;) {
                    if (saltato[i]) continue;
                    if (Lavoro::annullato(lavoro)) {
                        fermato[i] = 1;
                        continue;
                    }
                    const bool grande = misure[i] >= SOGLIA_GRANDE;
                    if (grande) grandi.acquire();
                    struct Rilascia {
                        std::counting_semaphore<GRANDI_IN_PARALLELO>* s;
                        ~Rilascia() {
                            if (s) s->release();
                        }
                    } rilascia{grande ? &grandi : nullptr};
                    // Dopo l'attesa di un posto per i grandi l'annullamento può essere arrivato.
                    if (Lavoro::annullato(lavoro)) {
                        fermato[i] = 1;
                        continue;
                    }
                    ssh::Avanzamento avanza;
                    uint64_t contati = 0;
                    if (lavoro) {
                        lavoro->corrente(coppie[i].second);
                        // Una copia privata a metà si butta: l'annullamento non aspetta
                        // la fine di un file grande.
                        avanza = [lavoro, &contati](uint64_t confermati) {
                            lavoro->byte(confermati - contati);
                            contati = confermati;
                            lavoro->controlla();
                        };
                    }
                    try {
                        r.sftp->invia(coppie[i].first, in_home[i], avanza);
                    } catch (const Annullato&) {
                        fermato[i] = 2;
                    } catch (const std::exception& e) {
                        errore_invio[i] =
                            t("trasferimento non riuscito") + ": " + utf8_valido(e.what());
                    }
                }
            };
            in_parallelo(std::min(INVII_IN_PARALLELO, n), INVII_IN_PARALLELO,
                         [&](size_t) { invia(); });
        }

    };
    in_parallelo(2, 2, [&](size_t k) { k == 0 ? leggi_attributi() : invia_tutti(); });
    // Un file che non è arrivato nemmeno nella cartella privata fallisce per questo,
    // anche se la sua destinazione non si leggeva (una connessione caduta fa l'uno e l'altro).
    // Una connessione caduta: chi non è arrivato nella cartella privata non ha
    // toccato la sua destinazione.
    const bool caduta = !r.client->aperta();
    for (size_t i = 0; i < n; ++i) {
        if (saltato[i]) {
            esiti[i] = Esito{};
            esiti[i].percorso = utf8_valido(coppie[i].second);
            esiti[i].stato = "già al posto";
            fatto[i] = true;
        } else if (fermato[i]) {
            esiti[i].percorso = utf8_valido(coppie[i].second);
            esiti[i].stato = fermato[i] == 1 ? "non iniziato" : "annullato";
            esiti[i].errore.reset();
            fatto[i] = true;
        } else if (errore_invio[i]) {
            esiti[i].stato = caduta ? "non iniziato" : "errore";
            esiti[i].errore = *errore_invio[i];
            fatto[i] = true;
            if (lavoro) lavoro->fatto(1);
        } else if (fatto[i] && lavoro) {
            lavoro->fatto(1);
        }
    }

    // 3. Ogni file al suo posto attraverso l'agente: un temporaneo nuovo con un nome
    //    imprevedibile accanto alla destinazione, proprietario e modo sul suo
    //    descrittore, rinomina atomica solo se il nome è ancora il suo, impronta.
    //    Alcune richieste insieme: copia e impronta costano disco e processore.
    //    A lotti, non tutto in quattro richieste: un annullamento o una connessione
    //    caduta lasciano fuori solo i lotti non ancora chiesti, e di quelli in corso
    //    si sa quali file erano (al più un lotto per richiesta).
    std::vector<size_t> quali;
    for (size_t i = 0; i < n; ++i)
        if (!fatto[i]) quali.push_back(i);
    const size_t richieste = std::min<size_t>(4, quali.size());
    const size_t per_lotto =
        std::clamp<size_t>((quali.size() + richieste - 1) / std::max<size_t>(richieste, 1), 1,
                           FILE_PER_LOTTO);
    std::vector<std::vector<size_t>> per_gruppo;
    uint64_t byte_lotto = 0;
    for (size_t i : quali) {
        if (per_gruppo.empty() || per_gruppo.back().size() >= per_lotto ||
            byte_lotto >= BYTE_PER_LOTTO) {
            per_gruppo.emplace_back();
            byte_lotto = 0;
        }
        per_gruppo.back().push_back(i);
        byte_lotto += misure[i];
    }
    // L'agente ha preso in carico la copia privata; char e non bool: i gruppi
    // scrivono insieme, ciascuno i suoi elementi.
    std::vector<char> arrivato(n, 0);
    std::vector<std::string> non_tenuto(n);
    auto colloca = [&](const std::vector<size_t>& gruppo) {
        std::vector<std::string> argomenti{"colloca_se"};
        uint64_t byte = 0;
        for (size_t i : gruppo) {
            const auto& a = esiti[i].attributi;
            const bool con_attributi = a && !a->vuoti();
            argomenti.push_back(in_home[i]);
            argomenti.push_back(cartella_di(coppie[i].second));
            argomenti.push_back(ultimo_componente(coppie[i].second));
            argomenti.push_back(con_attributi ? a->proprietario : "");
            argomenti.push_back(con_attributi ? a->gruppo : "");
            argomenti.push_back(con_attributi ? a->modo : "");
            argomenti.push_back(i < attesi.size() ? testo_atteso(attesi[i]) : "");
            argomenti.push_back(versioni);
            std::error_code ec;
            byte += fs::file_size(coppie[i].first, ec);
        }
        std::string descrizione = "colloca --";
        for (size_t k = 0; k < gruppo.size() && k < 20; ++k)
            descrizione += " " + q(coppie[gruppo[k]].second);
        if (gruppo.size() > 20)
            descrizione +=
                " " + t("(e altri {n})", {{"n", std::to_string(gruppo.size() - 20)}});
        // Copia e impronta di file grandi sul server: il tempo cresce con i byte.
        const double scadenza =
            Remoto::_TIMEOUT_COMANDO_SECONDI + static_cast<double>(byte) / 20e6;
        if (lavoro) lavoro->corrente(coppie[gruppo.front()].second);
        auto r = tr.remoto->chiedi_agente(argomenti, descrizione, std::string("caricamento"),
                                          scadenza);
        if (lavoro) lavoro->fatto(gruppo.size());
        for (size_t i : gruppo) {
            esiti[i].stato = "errore";
            esiti[i].errore = t("esito mancante");
        }
        if (!r.codice && !tr.remoto->client->aperta()) {
            // La richiesta era partita: l'agente può aver collocato una parte del
            // lotto, o tutto, prima che la connessione cadesse.
            for (size_t i : gruppo) {
                esiti[i].stato = "esito sconosciuto";
                esiti[i].errore = t("connessione caduta mentre il file veniva collocato") + ": " +
                                  *r.guasto;
            }
            Trasferimenti::da_verificare(chiave, coppie, gruppo);
            return;
        }
        if (!r.codice || *r.codice != 0) {
            const std::string motivo = r.codice ? testo_uscita(r.errori, *r.codice) : *r.guasto;
            for (size_t i : gruppo)
                esiti[i].errore = t("copia sul server non riuscita") + ": " + motivo;
            return;
        }
        for (const auto& rec : record_agente(r.uscita)) {
            if (rec.indice >= gruppo.size()) continue;
            const size_t i = gruppo[rec.indice];
            Esito& es = esiti[i];
            const std::string testo = testo_agente(rec.testo);
            arrivato[i] = rec.passo != "cartella";
            if (rec.passo == "non_tenuto") {
                non_tenuto[i] = testo;
            } else if (rec.passo == "ok") {
                if (auto diversa = confronta_impronte(coppie[i].first, rec.testo))
                    es.errore = *diversa;
                else {
                    es.stato = es.nuovo ? "nuovo" : "sovrascritto";
                    es.errore.reset();
                    // Caricato, ma senza la versione di prima: annullare non lo rimette.
                    if (!non_tenuto[i].empty())
                        es.errore = t("versione precedente non tenuta, non si potrà annullare") +
                                    ": " + non_tenuto[i];
                }
            } else if (rec.passo == "cambiato") {
                // Non sostituito: qualcuno l'ha cambiato dopo che l'utente l'ha visto.
                es.stato = "cambiato";
                es.errore = t("cambiato sul server dopo l'analisi") + " (" +
                            descrivi_trovato(rec.testo) + ")";
            } else if (rec.passo == "conserva") {
                es.errore = t("la versione sul server non si può tenere per annullare: non "
                              "sostituito") +
                            ": " + testo;
            } else if (rec.passo == "attributi") {
                es.errore = t("attributi non applicati") + ": " + testo;
            } else if (rec.passo == "sostituzione") {
                es.errore = t("sostituzione non riuscita") + ": " + testo;
            } else if (rec.passo == "impronta") {
                es.errore = t("verifica non riuscita") + ": " + testo;
            } else {
                es.errore = t("copia sul server non riuscita") + ": " + testo;
            }
        }
    };
    std::atomic<size_t> prossimo_lotto{0};
    in_parallelo(richieste, richieste, [&](size_t) {
        for (size_t g; (g = prossimo_lotto++) < per_gruppo.size();) {
            // Un lotto non chiesto non ha toccato niente sul server: annullato, o
            // non iniziato se la connessione non c'è più.
            const bool annullato = Lavoro::annullato(lavoro);
            if (annullato || !tr.remoto->client->aperta()) {
                for (size_t i : per_gruppo[g]) {
                    esiti[i].stato = annullato ? "annullato" : "non iniziato";
                    if (!annullato) esiti[i].errore = t("connessione caduta");
                }
                continue;
            }
            colloca(per_gruppo[g]);
        }
    });

    // 4. Le copie nella cartella privata che l'agente non ha preso (invio fallito,
    //    cartella di destinazione irraggiungibile, agente mai partito).
    std::vector<std::string> resti;
    bool interrotto = false;
    for (size_t i = 0; i < n; ++i) {
        if (!arrivato[i] && !saltato[i]) resti.push_back(in_home[i]);
        const std::string& s = esiti[i].stato;
        interrotto = interrotto || s == "annullato" || s == "non iniziato" || s == "esito sconosciuto";
    }
    if (interrotto) Trasferimenti::segna_interrotto(chiave_lavoro);
    try {
        if (!resti.empty()) r.sftp->rimuovi_molti(resti);
    } catch (...) {
    }
    return esiti;
}

std::vector<std::optional<bool>> gia_al_posto(
    Trasferimenti& tr, const std::vector<std::pair<std::string, std::string>>& coppie) {
    std::vector<std::optional<bool>> r(coppie.size());
    if (coppie.empty()) return r;
    std::vector<std::string> passi;
    for (const auto& [locale, remoto] : coppie)
        passi.push_back("[ -f " + q(remoto) + " ] && [ ! -L " + q(remoto) + " ] && stat -c %s -- " +
                        q(remoto) + " && sha256sum -- " + q(remoto));
    auto esiti = esegui_raggruppati(*tr.remoto, passi, "", std::string("verifica"));
    for (size_t i = 0; i < coppie.size(); ++i) {
        const auto& e = esiti[i];
        if (e.errore) continue;  // non si sa
        r[i] = false;
        if (e.codice != 0) continue;  // non c'è, o non è un file
        unsigned long long misura = 0;
        char impronta[65] = {};
        if (std::sscanf(e.uscita.c_str(), "%llu %64[0-9a-f]", &misura, impronta) != 2) continue;
        std::error_code ec;
        if (fs::file_size(coppie[i].first, ec) != misura || ec) continue;
        try {
            r[i] = _impronta_locale(coppie[i].first) == impronta;
        } catch (...) {
            r[i].reset();
        }
    }
    return r;
}

std::vector<std::pair<std::string, bool>> all_apertura(Trasferimenti& tr) {
    if (!tr.remoto->client || !tr.remoto->sftp) return {};
    std::string chiave;
    try {
        chiave = tr.chiave_server();
    } catch (...) {
        return {};
    }
    auto sospesi = Trasferimenti::prendi_da_verificare(chiave);
    std::vector<std::pair<std::string, bool>> r;
    if (sospesi.empty()) return r;
    auto al_posto = gia_al_posto(tr, sospesi);
    // Chi non si è potuto guardare resta in sospeso per la prossima volta.
    std::vector<size_t> ancora;
    for (size_t i = 0; i < sospesi.size(); ++i) {
        if (al_posto[i])
            r.emplace_back(sospesi[i].second, *al_posto[i]);
        else
            ancora.push_back(i);
    }
    if (!ancora.empty()) Trasferimenti::da_verificare(chiave, sospesi, ancora);
    return r;
}

Esito _carica_file(Trasferimenti& tr, const std::string& percorso_locale,
                   const std::string& percorso_remoto) {
    return _carica_file_molti(tr, {{percorso_locale, percorso_remoto}}).front();
}

namespace {

// Che cosa si legge per caricare un file trovato in locale: un file regolare, o il
// file regolare a cui porta un collegamento dell'utente stesso che resta dentro la
// selezione (radice, già risolta; vuota: il collegamento è stato scelto da solo).
// Altrimenti il motivo: in una cartella condivisa un altro utente può mettere un
// collegamento alla chiave di chi carica, e una FIFO o /dev/zero non finiscono mai.
std::string errore_sistema(const std::string& percorso, int codice) {
    return utf8_valido(percorso) + ": " + std::strerror(codice);
}

}  // namespace

std::pair<std::string, std::optional<std::string>> _da_leggere(const std::string& percorso,
                                                               const std::string& radice) {
    struct stat st {};
    if (::lstat(percorso.c_str(), &st) != 0) return {"", errore_sistema(percorso, errno)};
    if (S_ISREG(st.st_mode)) return {percorso, std::nullopt};
    if (!S_ISLNK(st.st_mode)) return {"", t("non è un file regolare")};
    if (st.st_uid != ::geteuid())
        return {"", t("collegamento di un altro utente: non caricato")};
    char* reale = ::realpath(percorso.c_str(), nullptr);
    if (!reale) return {"", errore_sistema(percorso, errno)};
    const std::string destinazione(reale);
    std::free(reale);
    if (!radice.empty() && destinazione.rfind(radice + "/", 0) != 0)
        return {"", t("il collegamento porta fuori dalla selezione ({destinazione}): non caricato",
                      {{"destinazione", utf8_valido(destinazione)}})};
    if (::stat(destinazione.c_str(), &st) != 0) return {"", errore_sistema(destinazione, errno)};
    if (!S_ISREG(st.st_mode)) return {"", t("non è un file regolare")};
    return {destinazione, std::nullopt};
}

namespace {

Esito errore_record(const std::string& remoto, const std::string& motivo) {
    Esito e;
    e.percorso = utf8_valido(remoto);
    e.stato = "errore";
    e.errore = motivo;
    return e;
}

}  // namespace

namespace {

// Il lavoro in cui tenere le voci che il caricamento sostituisce (nome scelto qui,
// in lavoro), descritto sul server mentre i file partono: nessuna attesa in più.
// Una descrizione che non riesce non ferma niente (le versioni si tengono lo
// stesso); un lavoro che non si può aprire ferma i file nei passi dell'agente.
template <class Carica>
void con_lavoro(Trasferimenti& tr, const std::string& dove, size_t file,
                const std::vector<std::string>& create, std::string* lavoro, Carica carica) {
    if (!lavoro || (file == 0 && create.empty())) {
        if (lavoro) lavoro->clear();
        carica();
        return;
    }
    *lavoro = annullamento::nome_lavoro_nuovo();
    const std::string descrizione =
        t("{n} file in {dove}", {{"n", std::to_string(file)}, {"dove", utf8_valido(dove)}});
    in_parallelo(2, 2, [&](size_t k) {
        if (k == 0)
            annullamento::descrivi_lavoro(*tr.remoto, *lavoro, descrizione, create);
        else
            carica();
    });
}

// Ciò che un elemento selezionato chiede al server, deciso sul disco locale: le
// cartelle (la destinazione, o la base e le sue sottocartelle, dall'alto), i file
// da caricare, e gli esiti già decisi (esclusi, file che non si mandano) al loro
// posto nell'ordine.
struct PianoElemento {
    std::vector<std::string> cartelle;
    std::vector<std::pair<std::string, std::string>> file;
    std::vector<std::pair<bool, size_t>> ordine;  // (già deciso, indice in fatti o file)
    std::vector<Esito> fatti;
};

void gia_deciso(PianoElemento& piano, Esito e) {
    piano.ordine.emplace_back(true, piano.fatti.size());
    piano.fatti.push_back(std::move(e));
}

Esito escluso_record(const std::string& remoto) {
    Esito e;
    e.percorso = utf8_valido(remoto);
    e.stato = "escluso";
    return e;
}

// Eccezione se una cartella locale non si legge.
PianoElemento pianifica(const std::string& percorso_locale, const std::string& destinazione_remota,
                        const Modelli& esclusioni) {
    std::string locale = percorso_locale;
    while (locale.size() > 1 && locale.back() == '/') locale.pop_back();
    const std::string nome = ultimo_componente(locale);
    PianoElemento piano;
    std::error_code ec;
    if (!fs::is_directory(locale, ec)) {
        piano.cartelle.push_back(destinazione_remota);
        const std::string remoto = unisci(destinazione_remota, nome);
        if (escluso(nome, esclusioni)) {
            gia_deciso(piano, escluso_record(remoto));
        } else if (auto [leggere, motivo] = _da_leggere(locale, ""); motivo) {
            gia_deciso(piano, errore_record(remoto, *motivo));
        } else {
            piano.ordine.emplace_back(false, 0);
            piano.file.emplace_back(leggere, remoto);
        }
        return piano;
    }
    char* reale = ::realpath(locale.c_str(), nullptr);
    const std::string radice = reale ? reale : locale;
    std::free(reale);

    const std::string base_remota = unisci(destinazione_remota, nome);
    piano.cartelle.push_back(base_remota);
    // Dall'alto: ogni cartella prima del suo contenuto; i collegamenti a cartelle
    // non si seguono e non si creano.
    std::vector<std::string> da_visitare{""};
    while (!da_visitare.empty()) {
        const std::string relativo = da_visitare.front();
        da_visitare.erase(da_visitare.begin());
        const std::string cartella_locale = relativo.empty() ? locale : locale + "/" + relativo;
        const std::string cartella_remota =
            relativo.empty() ? base_remota : base_remota + "/" + relativo;
        if (!relativo.empty()) piano.cartelle.push_back(cartella_remota);
        std::vector<std::string> sotto;
        fs::directory_iterator it(cartella_locale, ec);
        if (ec) throw std::system_error(ec, cartella_locale);
        for (const auto& voce : it) {
            const std::string nome_voce = voce.path().filename().string();
            std::error_code e2;
            const bool collegamento = voce.is_symlink(e2);
            if (voce.is_directory(e2)) {
                if (!collegamento) sotto.push_back(relativo.empty() ? nome_voce : relativo + "/" + nome_voce);
                continue;
            }
            std::string rel_dest = nome + "/" + (relativo.empty() ? "" : relativo + "/") + nome_voce;
            for (size_t k; (k = rel_dest.find("//")) != std::string::npos;) rel_dest.erase(k, 1);
            const std::string remoto = cartella_remota + "/" + nome_voce;
            if (escluso(rel_dest, esclusioni)) {
                gia_deciso(piano, escluso_record(remoto));
            } else if (auto [leggere, motivo] = _da_leggere(voce.path().string(), radice); motivo) {
                gia_deciso(piano, errore_record(remoto, *motivo));
            } else {
                piano.ordine.emplace_back(false, piano.file.size());
                piano.file.emplace_back(leggere, remoto);
            }
        }
        // In profondità come un cammino dall'alto: i figli subito dopo il genitore.
        da_visitare.insert(da_visitare.begin(), sotto.begin(), sotto.end());
    }
    return piano;
}

}  // namespace

std::vector<std::variant<std::vector<Esito>, std::string>> carica_selezione(
    Trasferimenti& tr, const std::vector<std::string>& selezionati,
    const std::string& destinazione_remota, const Modelli& esclusioni, std::string* versioni,
    Lavoro* lavoro, const std::map<std::string, Atteso>* attesi) {
    std::vector<std::variant<std::vector<Esito>, std::string>> risultati(selezionati.size());
    std::vector<std::optional<PianoElemento>> piani(selezionati.size());
    for (size_t i = 0; i < selezionati.size(); ++i) {
        try {
            piani[i] = pianifica(selezionati[i], destinazione_remota, esclusioni);
        } catch (const std::exception& e) {
            risultati[i] = utf8_valido(e.what());
        }
    }
    // Le cartelle di tutta la selezione in un passaggio; un elemento con una
    // cartella che non si prepara fallisce intero, con quel messaggio.
    std::vector<std::string> cartelle;
    for (const auto& p : piani)
        if (p) cartelle.insert(cartelle.end(), p->cartelle.begin(), p->cartelle.end());
    std::vector<std::string> create;
    auto errori = _assicura_cartelle(tr, cartelle, &create);
    size_t quanti = 0;
    for (const auto& p : piani)
        if (p) quanti += p->file.size();
    std::vector<std::pair<std::string, std::string>> tutti;
    std::vector<size_t> inizio(selezionati.size(), 0);
    for (size_t i = 0, k = 0; i < selezionati.size(); ++i) {
        if (!piani[i]) continue;
        for (size_t c = 0; c < piani[i]->cartelle.size(); ++c, ++k)
            if (errori[k] && !std::holds_alternative<std::string>(risultati[i]))
                risultati[i] = *errori[k];
        if (std::holds_alternative<std::string>(risultati[i])) continue;
        inizio[i] = tutti.size();
        tutti.insert(tutti.end(), piani[i]->file.begin(), piani[i]->file.end());
    }
    // I file di tutta la selezione insieme.
    std::vector<std::optional<Atteso>> da_trovare;
    if (attesi) {
        da_trovare.resize(tutti.size());
        for (size_t j = 0; j < tutti.size(); ++j)
            if (auto it = attesi->find(tutti[j].second); it != attesi->end())
                da_trovare[j] = it->second;
    }
    std::vector<Esito> caricati;
    con_lavoro(tr, destinazione_remota, tutti.size(), create, versioni, [&] {
        caricati = _carica_file_molti(tr, tutti, da_trovare, versioni ? *versioni : std::string(),
                                      lavoro);
    });
    for (size_t i = 0; i < selezionati.size(); ++i) {
        if (!piani[i] || std::holds_alternative<std::string>(risultati[i])) continue;
        std::vector<Esito> esiti;
        for (const auto& [deciso, k] : piani[i]->ordine)
            esiti.push_back(deciso ? std::move(piani[i]->fatti[k])
                                   : std::move(caricati[inizio[i] + k]));
        risultati[i] = std::move(esiti);
    }
    return risultati;
}

std::vector<Esito> _carica_percorso(Trasferimenti& tr, const std::string& percorso_locale,
                                    const std::string& destinazione_remota,
                                    const Modelli& esclusioni) {
    auto r = carica_selezione(tr, {percorso_locale}, destinazione_remota, esclusioni);
    if (auto* errore = std::get_if<std::string>(&r.front())) throw std::runtime_error(*errore);
    return std::move(std::get<std::vector<Esito>>(r.front()));
}

std::vector<Esito> carica_relativi(Trasferimenti& tr, const std::vector<std::string>& relativi,
                                   const std::string& base_locale, const std::string& base_remota,
                                   const Modelli& esclusioni,
                                   const std::map<std::string, Atteso>* attesi,
                                   std::string* versioni, Lavoro* lavoro) {
    std::vector<Esito> esiti(relativi.size());
    std::vector<std::pair<std::string, std::string>> coppie;
    std::vector<size_t> posti;
    // Come il caricamento di una cartella: solo file regolari, e collegamenti
    // propri che restano dentro la cartella confrontata.
    char* reale = ::realpath(base_locale.c_str(), nullptr);
    const std::string radice = reale ? reale : base_locale;
    std::free(reale);
    for (size_t i = 0; i < relativi.size(); ++i) {
        const std::string& rel = relativi[i];
        const std::string remoto = unisci(base_remota, rel);
        if (escluso(rel, esclusioni)) {
            esiti[i].percorso = utf8_valido(remoto);
            esiti[i].stato = "escluso";
            continue;
        }
        auto [leggere, motivo] = _da_leggere(unisci(base_locale, rel), radice);
        if (motivo) {
            esiti[i].percorso = utf8_valido(remoto);
            esiti[i].stato = "errore";
            esiti[i].errore = *motivo;
            continue;
        }
        coppie.emplace_back(leggere, remoto);
        posti.push_back(i);
    }
    // Ogni cartella delle destinazioni in un passaggio, poi i file tutti insieme;
    // una cartella che non si prepara costa l'esito solo ai suoi file.
    std::vector<std::string> cartelle, create;
    for (const auto& [locale, remoto] : coppie) {
        const std::string cartella = cartella_di(remoto);
        cartelle.push_back(cartella.empty() ? "/" : cartella);
    }
    auto errori = _assicura_cartelle(tr, cartelle, &create);
    std::vector<std::pair<std::string, std::string>> da_caricare;
    std::vector<std::optional<Atteso>> visti;
    std::vector<size_t> dove;
    for (size_t k = 0; k < coppie.size(); ++k) {
        if (!errori[k]) {
            da_caricare.push_back(coppie[k]);
            dove.push_back(posti[k]);
            std::optional<Atteso> visto;
            if (attesi)
                if (auto it = attesi->find(relativi[posti[k]]); it != attesi->end())
                    visto = it->second;
            visti.push_back(visto);
            continue;
        }
        Esito& es = esiti[posti[k]];
        es.percorso = utf8_valido(coppie[k].second);
        es.stato = "errore";
        es.errore = *errori[k];
    }
    try {
        std::vector<Esito> caricati;
        con_lavoro(tr, base_remota, da_caricare.size(), create, versioni, [&] {
            caricati = _carica_file_molti(tr, da_caricare, visti,
                                          versioni ? *versioni : std::string(), lavoro);
        });
        for (size_t k = 0; k < caricati.size(); ++k) esiti[dove[k]] = std::move(caricati[k]);
    } catch (const std::exception& e) {
        for (size_t k = 0; k < da_caricare.size(); ++k) {
            Esito& es = esiti[dove[k]];
            es.percorso = utf8_valido(da_caricare[k].second);
            es.stato = "errore";
            es.errore = utf8_valido(e.what());
        }
    }
    return esiti;
}

}  // namespace ormeggio::caricamento
