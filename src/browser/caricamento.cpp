#include "browser/caricamento.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <semaphore>
#include <set>
#include <stdexcept>
#include <system_error>

#include "base/descrittore.h"
#include "base/i18n.h"
#include "base/impronte.h"
#include "base/in_parallelo.h"
#include "base/percorsi.h"
#include "base/quotatura.h"
#include "base/utf8.h"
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

std::string testo_uscita(const std::string& uscita, int codice) {
    std::string testo(senza_spazi(utf8_valido(uscita)));
    return testo.empty() ? t("uscita {codice}", {{"codice", std::to_string(codice)}}) : testo;
}


// Una cartella: esiste (anche attraverso un collegamento) e basta; un file al
// suo posto è un errore; altrimenti si crea con il proprietario e il modo del
// genitore letti prima, senza la scrittura per gli altri.
constexpr const char* FUNZIONE_CARTELLA = R"sh(d() {
  if [ -d "$1" ]; then return 0; fi
  if [ -e "$1" ] || [ -L "$1" ]; then return 3; fi
  a=$(stat -L -c '%U:%G %a' -- "$2" 2>/dev/null) || a=''
  mkdir -- "$1" || return 4
  if [ -n "$a" ]; then
    chown -- "${a% *}" "$1" || return 5
    chmod -- "$(printf %o $((0${a#* } & 07775)))" "$1" || return 5
  fi
  return 0
}
)sh";

// Gli attributi di una destinazione: 2 se non c'è, altro se non si leggono.
constexpr const char* FUNZIONE_ATTRIBUTI = R"sh(a() {
  if [ -e "$1" ] || [ -L "$1" ]; then stat -L -c '%U|%G|%a' -- "$1" || return 3; else return 2; fi
}
)sh";

// I passi con sudo di un file, nell'ordine che conta: copia accanto alla
// destinazione, proprietario poi modo sul temporaneo, rinomina atomica,
// impronta. Ogni fallimento toglie il temporaneo accanto e dice quale passo.
// La copia nella cartella privata se ne va appena copiata: se la connessione
// cade a metà, lo script (che ignora SIGPIPE e SIGHUP) finisce da sé.
std::string funzione_copia(const std::string& segno) {
    return "S=" + segno + R"sh(
c() {
  if ! cp -- "$1" "$2"; then rm -f -- "$1" "$2"; printf '\n%s copia\n' "$S"; return 1; fi
  rm -f -- "$1"
  if [ -n "$4" ] && ! chown -- "$4" "$2"; then rm -f -- "$2"; printf '\n%s attributi\n' "$S"; return 1; fi
  if [ -n "$5" ] && ! chmod -- "$5" "$2"; then rm -f -- "$2"; printf '\n%s attributi\n' "$S"; return 1; fi
  if ! mv -f -T -- "$2" "$3"; then rm -f -- "$2"; printf '\n%s sostituzione\n' "$S"; return 1; fi
  printf '\n%s impronta\n' "$S"
  sha256sum -- "$3"
}
)sh";
}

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

void _assicura_cartella_remota(Trasferimenti& tr, const std::string& percorso) {
    if (percorso.empty() || percorso == "/") return;
    Remoto& r = *tr.remoto;
    auto [tipo, errore] = r.tipo_di(percorso);
    const std::string mostrato = utf8_valido(percorso);
    if (errore)
        throw std::runtime_error(t("Non riesco a sapere se {percorso} esiste: {e}",
                                   {{"percorso", mostrato}, {"e", *errore}}));
    if (tipo == "cartella") return;
    // Un collegamento a una cartella (corrente -> rilasci/7) riceve i file come
    // la cartella a cui punta.
    if (tipo == "file") {
        auto seguito = r._esegui("stat -L -c '%F' -- " + q(percorso), true, 0,
                                 std::string("esiste?"));
        if (!seguito.errore && senza_spazi(seguito.uscita) == "directory") return;
    }
    if (tipo == "file")
        throw std::runtime_error(t("{percorso} esiste ed e' un file, non una cartella",
                                   {{"percorso", mostrato}}));
    const std::string genitore = cartella_di(percorso);
    _assicura_cartella_remota(tr, genitore);
    auto attributi = _attributi_per_cartella_nuova(r, genitore);
    if (auto e = r.crea_cartella_con_sudo(percorso))
        throw std::runtime_error(t("Creazione della cartella {percorso} non riuscita: {e}",
                                   {{"percorso", mostrato}, {"e", *e}}));
    if (attributi)
        if (auto e = r.applica_attributi(percorso, attributi))
            throw std::runtime_error(t("attributi non applicati") + ": " + *e);
}

void _assicura_cartelle_remote(Trasferimenti& tr, const std::vector<std::string>& percorsi) {
    if (percorsi.empty()) return;
    std::vector<std::string> passi;
    for (const auto& p : percorsi)
        passi.push_back("if [ -n \"$F\" ]; then (exit 98); else d " + q(p) + " " +
                        q(cartella_di(p)) + " || { r=$?; F=1; (exit $r); }; fi");
    auto esiti = esegui_raggruppati(*tr.remoto, passi, FUNZIONE_CARTELLA,
                                    std::string("cartelle"), 0, true);
    for (size_t i = 0; i < esiti.size(); ++i) {
        const std::string mostrato = utf8_valido(percorsi[i]);
        const auto& e = esiti[i];
        if (e.errore)
            throw std::runtime_error(t("Non riesco a sapere se {percorso} esiste: {e}",
                                       {{"percorso", mostrato}, {"e", *e.errore}}));
        switch (e.codice) {
            case 0:
                continue;
            case 3:
                throw std::runtime_error(t("{percorso} esiste ed e' un file, non una cartella",
                                           {{"percorso", mostrato}}));
            case 4:
                throw std::runtime_error(
                    t("Creazione della cartella {percorso} non riuscita: {e}",
                      {{"percorso", mostrato}, {"e", testo_uscita(e.uscita, e.codice)}}));
            case 5:
                throw std::runtime_error(t("attributi non applicati") + ": " +
                                         testo_uscita(e.uscita, e.codice));
            default:
                throw std::runtime_error(
                    t("Non riesco a sapere se {percorso} esiste: {e}",
                      {{"percorso", mostrato}, {"e", testo_uscita(e.uscita, e.codice)}}));
        }
    }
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

std::vector<Esito> _carica_file_molti(
    Trasferimenti& tr, const std::vector<std::pair<std::string, std::string>>& coppie) {
    Remoto& r = *tr.remoto;
    const size_t n = coppie.size();
    std::vector<Esito> esiti(n);
    std::vector<bool> fatto(n, false);
    if (n == 0) return esiti;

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

    // 2. Ogni file nella cartella privata, con alcuni invii in volo insieme.
    const std::string privata = tr._cartella_temporanea();
    std::vector<std::string> in_home(n), accanto(n);
    for (size_t i = 0; i < n; ++i) {
        const std::string nome =
            Trasferimenti::nome_temporaneo(Trasferimenti::_PREFISSO_TEMPORANEO,
                                           ultimo_componente(coppie[i].second));
        in_home[i] = privata + "/" + nome;
        accanto[i] = unisci(cartella_di(coppie[i].second), nome);
        Trasferimenti::in_uso(nome, true);
    }
    struct FineUso {
        const std::vector<std::string>& nomi;
        ~FineUso() {
            for (const auto& p : nomi) Trasferimenti::in_uso(p.substr(p.rfind('/') + 1), false);
        }
    } fine_uso{in_home};
    {
        std::atomic<size_t> prossimo{0};
        std::counting_semaphore<GRANDI_IN_PARALLELO> grandi(GRANDI_IN_PARALLELO);
        auto invia = [&] {
            for (size_t i; (i = prossimo++) < n;) {
                if (fatto[i]) continue;
                std::error_code ec;
                const bool grande = fs::file_size(coppie[i].first, ec) >= SOGLIA_GRANDE && !ec;
                if (grande) grandi.acquire();
                struct Rilascia {
                    std::counting_semaphore<GRANDI_IN_PARALLELO>* s;
                    ~Rilascia() {
                        if (s) s->release();
                    }
                } rilascia{grande ? &grandi : nullptr};
                try {
                    r.sftp->invia(coppie[i].first, in_home[i]);
                } catch (const std::exception& e) {
                    esiti[i].stato = "errore";
                    esiti[i].errore =
                        t("trasferimento non riuscito") + ": " + utf8_valido(e.what());
                }
            }
        };
        in_parallelo(std::min(INVII_IN_PARALLELO, n), INVII_IN_PARALLELO,
                     [&](size_t) { invia(); });
        for (size_t i = 0; i < n; ++i)
            if (!esiti[i].stato.empty()) fatto[i] = true;
    }

    // 3. Copia, attributi, rinomina e impronta di ogni file, pochi comandi con sudo.
    const std::string segno = "ormeggio-passo-" + segno_casuale();
    std::vector<size_t> quali;
    std::vector<std::string> copie;
    uint64_t byte = 0;
    for (size_t i = 0; i < n; ++i) {
        if (fatto[i]) continue;
        const auto& a = esiti[i].attributi;
        const bool con_attributi = a && !a->vuoti();
        copie.push_back("c " + q(in_home[i]) + " " + q(accanto[i]) + " " + q(coppie[i].second) +
                        " " + q(con_attributi ? a->proprietario + ":" + a->gruppo : "") + " " +
                        q(con_attributi ? a->modo : ""));
        quali.push_back(i);
        std::error_code ec;
        byte += fs::file_size(coppie[i].first, ec);
    }
    // Copia e impronta di file grandi sul server: il tempo cresce con i byte.
    const double scadenza = Remoto::_TIMEOUT_COMANDO_SECONDI + static_cast<double>(byte) / 20e6;
    auto passati = esegui_raggruppati(r, copie, funzione_copia(segno), std::string("caricamento"),
                                      scadenza);
    for (size_t k = 0; k < quali.size(); ++k) {
        const size_t i = quali[k];
        Esito& es = esiti[i];
        const auto& e = passati[k];
        es.stato = "errore";
        if (e.errore) {
            es.errore = t("copia sul server non riuscita") + ": " + *e.errore;
            continue;
        }
        // L'uscita del passo: messaggi dei comandi, poi il segno con il passo raggiunto.
        const std::string marca = "\n" + segno + " ";
        const size_t m = e.uscita.rfind(marca);
        std::string passo, prima = e.uscita, dopo;
        if (m != std::string::npos) {
            const size_t fine = e.uscita.find('\n', m + marca.size());
            passo = e.uscita.substr(m + marca.size(), fine - m - marca.size());
            prima = e.uscita.substr(0, m);
            dopo = fine == std::string::npos ? "" : e.uscita.substr(fine + 1);
        }
        if (passo == "copia") {
            es.errore = t("copia sul server non riuscita") + ": " + testo_uscita(prima, e.codice);
        } else if (passo == "attributi") {
            es.errore = t("attributi non applicati") + ": " + testo_uscita(prima, e.codice);
        } else if (passo == "sostituzione") {
            es.errore = t("sostituzione non riuscita") + ": " + testo_uscita(prima, e.codice);
        } else if (passo == "impronta") {
            auto trovata = e.codice == 0 ? impronta_da_sha256sum(dopo) : std::nullopt;
            if (!trovata)
                es.errore = t("verifica non riuscita") + ": " + testo_uscita(dopo, e.codice);
            else if (auto diversa = confronta_impronte(coppie[i].first, *trovata))
                es.errore = *diversa;
            else
                es.stato = es.nuovo ? "nuovo" : "sovrascritto";
        } else {
            es.errore = t("copia sul server non riuscita") + ": " + testo_uscita(e.uscita, e.codice);
        }
    }

    // 4. Le copie nella cartella privata che lo script non ha tolto (mai partito).
    try {
        r.sftp->rimuovi_molti(in_home);
    } catch (...) {
    }
    return esiti;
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

std::vector<Esito> _carica_percorso(Trasferimenti& tr, const std::string& percorso_locale,
                                    const std::string& destinazione_remota,
                                    const Modelli& esclusioni) {
    std::string locale = percorso_locale;
    while (locale.size() > 1 && locale.back() == '/') locale.pop_back();
    const std::string nome = ultimo_componente(locale);
    std::vector<Esito> esiti;
    auto escluso_record = [](const std::string& remoto) {
        Esito e;
        e.percorso = utf8_valido(remoto);
        e.stato = "escluso";
        return e;
    };
    std::error_code ec;
    if (!fs::is_directory(locale, ec)) {
        _assicura_cartella_remota(tr, destinazione_remota);
        const std::string remoto = unisci(destinazione_remota, nome);
        if (escluso(nome, esclusioni)) return {escluso_record(remoto)};
        auto [leggere, motivo] = _da_leggere(locale, "");
        if (motivo) return {errore_record(remoto, *motivo)};
        return {_carica_file(tr, leggere, remoto)};
    }
    char* reale = ::realpath(locale.c_str(), nullptr);
    const std::string radice = reale ? reale : locale;
    std::free(reale);

    const std::string base_remota = unisci(destinazione_remota, nome);
    _assicura_cartella_remota(tr, base_remota);
    // Dall'alto: ogni cartella prima del suo contenuto; i collegamenti a cartelle
    // non si seguono e non si creano.
    std::vector<std::string> cartelle_remote;
    std::vector<std::pair<std::string, std::string>> da_caricare;
    std::vector<std::pair<bool, size_t>> ordine;  // (escluso, indice in da_caricare o esiti)
    std::vector<Esito> esclusi;
    std::vector<std::string> da_visitare{""};
    while (!da_visitare.empty()) {
        const std::string relativo = da_visitare.front();
        da_visitare.erase(da_visitare.begin());
        const std::string cartella_locale = relativo.empty() ? locale : locale + "/" + relativo;
        const std::string cartella_remota =
            relativo.empty() ? base_remota : base_remota + "/" + relativo;
        if (!relativo.empty()) cartelle_remote.push_back(cartella_remota);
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
                ordine.emplace_back(true, esclusi.size());
                esclusi.push_back(escluso_record(remoto));
            } else if (auto [leggere, motivo] = _da_leggere(voce.path().string(), radice); motivo) {
                // Fra i record già fatti, al suo posto nell'ordine.
                ordine.emplace_back(true, esclusi.size());
                esclusi.push_back(errore_record(remoto, *motivo));
            } else {
                ordine.emplace_back(false, da_caricare.size());
                da_caricare.emplace_back(leggere, remoto);
            }
        }
        // In profondità come un cammino dall'alto: i figli subito dopo il genitore.
        da_visitare.insert(da_visitare.begin(), sotto.begin(), sotto.end());
    }
    _assicura_cartelle_remote(tr, cartelle_remote);
    auto caricati = _carica_file_molti(tr, da_caricare);
    for (const auto& [e_escluso, k] : ordine)
        esiti.push_back(e_escluso ? std::move(esclusi[k]) : std::move(caricati[k]));
    return esiti;
}

}  // namespace ormeggio::caricamento
