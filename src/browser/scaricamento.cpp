#include "browser/scaricamento.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>

#include "base/descrittore.h"
#include "base/i18n.h"
#include "base/in_parallelo.h"
#include "base/percorsi.h"
#include "base/quotatura.h"
#include "base/utf8.h"
#include "browser/contenuto_file.h"
#include "browser/diario_riscritture.h"
#include "browser/riscrittura_locale.h"
#include "remote/comandi_raggruppati.h"
#include "remote/remoto.h"

namespace ormeggio {

namespace fs = std::filesystem;

namespace {

// Un gruppo di file alla volta: i temporanei locali non crescono con l'albero.
constexpr size_t FILE_PER_GRUPPO = 512;

[[noreturn]] void errore(const std::string& testo) {
    throw std::runtime_error(testo);
}

// La maschera dei permessi del processo, letta senza cambiarla (umask() la
// cambierebbe per un istante a tutti i thread).
mode_t maschera_utente() {
    static const mode_t maschera = [] {
        std::ifstream f("/proc/self/status");
        std::string riga;
        while (std::getline(f, riga))
            if (riga.rfind("Umask:", 0) == 0)
                return static_cast<mode_t>(std::stoul(riga.substr(6), nullptr, 8));
        return static_cast<mode_t>(022);
    }();
    return maschera;
}

// Un file dell'elenco, con la dimensione e il modo che l'elenco sa di lui.
FileDaScaricare file_da_voce(const Voce& v, const std::string& remoto, const std::string& locale) {
    uint64_t dimensione = 0;
    std::from_chars(v.dimensione.data(), v.dimensione.data() + v.dimensione.size(), dimensione);
    // Un collegamento si elenca con 777 e con la lunghezza del percorso a cui
    // porta: né l'uno né l'altra sono del file che arriva.
    const bool forse_collegamento = v.modo == "777";
    if (forse_collegamento) dimensione = 0;
    std::optional<unsigned> modo;
    unsigned m = 0;
    if (auto [fine, e] = std::from_chars(v.modo.data(), v.modo.data() + v.modo.size(), m, 8);
        !forse_collegamento && e == std::errc() && fine == v.modo.data() + v.modo.size() &&
        !v.modo.empty())
        modo = m;
    return {remoto, locale, dimensione, modo, std::nullopt};
}

}  // namespace

std::vector<std::string> Scaricamento::scarica(const std::vector<std::string>& selezionati,
                                               const std::string& destinazione) {
    std::vector<std::string> errori;
    auto fallito = [&](const std::string& percorso, const std::string& testo) {
        errori.push_back(utf8_valido(percorso) + ": " + utf8_valido(testo));
    };
    // Tipo e albero di ogni elemento tutti insieme: un lavoro di molti elementi non
    // costa una domanda al server dopo l'altra.
    const size_t n = selezionati.size();
    std::vector<std::pair<std::optional<std::string>, TestoErrore>> tipi(n);
    std::vector<RisultatoElenco> alberi(n);
    in_parallelo(2 * n, 16, [&](size_t k) {
        if (k < n)
            tipi[k] = _t.remoto->tipo_di(selezionati[k]);
        else
            alberi[k - n] = _t.remoto->elenco_albero(selezionati[k - n]);
    });
    if (_lavoro) {
        // I totali da quello che gli alberi dicono; le cartelle senza find si
        // aggiungono quando si elencano.
        for (size_t i = 0; i < n; ++i) {
            if (tipi[i].second || !tipi[i].first) continue;
            if (*tipi[i].first != "cartella") {
                _lavoro->aggiungi(1);
                continue;
            }
            if (alberi[i].second) continue;
            for (const auto& v : alberi[i].first)
                if (!v.e_cartella) _lavoro->aggiungi(1, file_da_voce(v, "", "").dimensione);
        }
        _lavoro->controlla();
    }
    // I file selezionati uno accanto all'altro vanno insieme; se il gruppo fallisce,
    // di nuovo uno per uno, ciascuno con il suo errore.
    std::vector<std::pair<std::string, File>> di_fila;
    auto scarica_di_fila = [&] {
        std::vector<File> file;
        for (const auto& [p, f] : di_fila) file.push_back(f);
        try {
            _scarica_file_insieme(file);
        } catch (const Annullato&) {
            throw;
        } catch (...) {
            for (const auto& [p, f] : di_fila) {
                try {
                    _scarica_file_insieme({f});
                } catch (const Annullato&) {
                    throw;
                } catch (...) {
                    fallito(p, testo_di(std::current_exception()));
                }
            }
        }
        di_fila.clear();
    };
    for (size_t i = 0; i < n; ++i) {
        const std::string& percorso = selezionati[i];
        const auto& [tipo, err] = tipi[i];
        if (err) {
            fallito(percorso, t("Non riesco a sapere se {percorso} esiste: {e}",
                                {{"percorso", utf8_valido(percorso)}, {"e", *err}}));
            continue;
        }
        if (!tipo) {
            fallito(percorso, t("{percorso} non esiste sul server",
                                {{"percorso", utf8_valido(percorso)}}));
            continue;
        }
        const std::string locale = unisci(destinazione, ultimo_componente(percorso));
        if (*tipo != "cartella") {
            di_fila.emplace_back(percorso, File{percorso, locale, 0, std::nullopt, std::nullopt});
            continue;
        }
        scarica_di_fila();
        try {
            std::error_code ec;
            fs::create_directories(locale, ec);
            if (ec) errore(errore_sistema(locale, ec.value()));
            if (!alberi[i].second)
                _scarica_albero(percorso, locale, alberi[i].first);
            else  // senza find: una cartella alla volta con SFTP
                _scarica_elenco(percorso, locale, _t.remoto->elenco(percorso));
        } catch (const Annullato&) {
            throw;
        } catch (...) {
            fallito(percorso, testo_di(std::current_exception()));
        }
    }
    scarica_di_fila();
    return errori;
}

void Scaricamento::_scarica_percorso(const std::string& percorso_remoto,
                                     const std::string& destinazione_locale) {
    const std::string nome = ultimo_componente(percorso_remoto);
    // L'elenco parte insieme alla domanda sul tipo: per una cartella (il caso
    // lento, con un server lontano) si risparmia un comando con sudo in fila.
    // L'albero intero in un comando: una cartella con cento sottocartelle non costa
    // cento elenchi in fila.
    auto remoto = _t.remoto;
    auto elenco = std::async(std::launch::async, [remoto, percorso_remoto] {
        return remoto->elenco_albero(percorso_remoto);
    });
    auto [tipo, err] = _t.remoto->tipo_di(percorso_remoto);
    if (err)
        errore(t("Non riesco a sapere se {percorso} esiste: {e}",
                 {{"percorso", utf8_valido(percorso_remoto)}, {"e", *err}}));
    if (!tipo)
        errore(t("{percorso} non esiste sul server", {{"percorso", utf8_valido(percorso_remoto)}}));
    const std::string locale = unisci(destinazione_locale, nome);
    if (*tipo == "cartella") {
        std::error_code ec;
        fs::create_directories(locale, ec);
        if (ec) errore(errore_sistema(locale, ec.value()));
        auto albero = elenco.get();
        if (!albero.second)
            _scarica_albero(percorso_remoto, locale, albero.first);
        else  // senza find: una cartella alla volta con SFTP
            _scarica_elenco(percorso_remoto, locale, _t.remoto->elenco(percorso_remoto));
    } else {
        _scarica_file(percorso_remoto, locale);
    }
}

void Scaricamento::_scarica_albero(const std::string& percorso_remoto,
                                   const std::string& destinazione_locale,
                                   const std::vector<Voce>& voci) {
    std::vector<File> file;
    for (const auto& v : voci) {
        const std::string remoto = unisci(percorso_remoto, v.nome_grezzo);
        const std::string locale = unisci(destinazione_locale, v.nome_grezzo);
        if (!v.e_cartella) {
            file.push_back(file_da_voce(v, remoto, locale));
            continue;
        }
        // Un server che mostra cartelle annidate senza fine trova un limite.
        if (static_cast<size_t>(std::count(v.nome_grezzo.begin(), v.nome_grezzo.end(), '/')) >=
            ssh::PROFONDITA_MASSIMA)
            errore(utf8_valido(remoto) + ": " +
                   t("più di {n} livelli di cartelle",
                     {{"n", std::to_string(ssh::PROFONDITA_MASSIMA)}}));
        std::error_code ec;
        fs::create_directories(locale, ec);
        if (ec) errore(errore_sistema(locale, ec.value()));
    }
    // In ordine: al primo che fallisce si ferma, come una cartella alla volta.
    _scarica_file_insieme(file);
}

void Scaricamento::_scarica_cartella_ricorsiva(const std::string& percorso_remoto,
                                               const std::string& destinazione_locale) {
    // Un server che mostra cartelle annidate senza fine trova un limite, non la fine
    // dello stack.
    if (_profondita >= ssh::PROFONDITA_MASSIMA)
        errore(utf8_valido(percorso_remoto) + ": " +
               t("più di {n} livelli di cartelle",
                 {{"n", std::to_string(ssh::PROFONDITA_MASSIMA)}}));
    ++_profondita;
    struct Esci {
        size_t& p;
        ~Esci() { --p; }
    } esci{_profondita};
    _scarica_elenco(percorso_remoto, destinazione_locale, _t.remoto->elenco(percorso_remoto));
}

void Scaricamento::_scarica_elenco(const std::string& percorso_remoto,
                                   const std::string& destinazione_locale, RisultatoElenco elenco) {
    auto& [voci, err] = elenco;
    if (err)
        errore(t("Errore nel leggere {percorso}: {e}",
                 {{"percorso", utf8_valido(percorso_remoto)}, {"e", *err}}));
    // L'ordine dell'elenco resta: i file consecutivi viaggiano insieme, una
    // cartella in mezzo li separa.
    std::vector<File> di_fila;
    auto scarica_di_fila = [&] {
        if (_lavoro)
            for (const auto& f : di_fila) _lavoro->aggiungi(1, f.dimensione);
        _scarica_file_insieme(di_fila);
        di_fila.clear();
    };
    for (const auto& v : voci) {
        if (!nome_di_voce_valido(v.nome_grezzo))
            errore(t("{percorso}: il server ha dato un nome non valido: {nome}",
                     {{"percorso", utf8_valido(percorso_remoto)}, {"nome", v.nome}}));
        const std::string remoto = unisci(percorso_remoto, v.nome_grezzo);
        const std::string locale = unisci(destinazione_locale, v.nome_grezzo);
        if (v.e_cartella) {
            scarica_di_fila();
            std::error_code ec;
            fs::create_directories(locale, ec);
            if (ec) errore(errore_sistema(locale, ec.value()));
            _scarica_cartella_ricorsiva(remoto, locale);
        } else {
            di_fila.push_back(file_da_voce(v, remoto, locale));
        }
    }
    scarica_di_fila();
}

std::vector<std::string> Scaricamento::scarica_relativi(const std::vector<std::string>& relativi,
                                                       const std::string& base_remota,
                                                       const std::string& base_locale,
                                                       const std::map<std::string, Atteso>* attesi) {
    std::vector<std::string> errori, nomi;
    std::vector<File> file;
    for (const auto& rel : relativi) {
        // I percorsi vengono dal server: nessuno esce dalla cartella confrontata.
        if (!relativo_valido(rel)) {
            errori.push_back(utf8_valido(rel) + ": " + t("percorso non valido dal server"));
            continue;
        }
        const fs::path locale = fs::path(base_locale) / rel;
        std::error_code ec;
        fs::create_directories(locale.parent_path(), ec);
        if (ec) {
            errori.push_back(utf8_valido(rel) + ": " + errore_sistema(locale.parent_path().string(), ec.value()));
            continue;
        }
        file.push_back({unisci(base_remota, rel), locale.string(), 0, std::nullopt, std::nullopt});
        if (attesi)
            if (auto it = attesi->find(rel); it != attesi->end()) file.back().atteso = it->second;
        nomi.push_back(rel);
    }
    // Dimensione e modo di ognuno in un comando solo: decidono la strada (i piccoli
    // leggibili solo con sudo arrivano in archivi tar) e il modo di un file nuovo.
    std::vector<std::string> passi;
    for (const auto& f : file) passi.push_back("stat -L --printf '%s %a' -- " + q(f.remoto));
    auto misure = esegui_raggruppati(*_t.remoto, passi, "", std::string("dimensioni"));
    for (size_t i = 0; i < file.size(); ++i) {
        if (misure[i].errore || misure[i].codice != 0) continue;
        unsigned long long d = 0;
        unsigned m = 0;
        if (std::sscanf(misure[i].uscita.c_str(), "%llu %o", &d, &m) == 2) {
            file[i].dimensione = d;
            file[i].modo = m;
        }
    }
    auto con_cambiati = [&] {
        for (size_t i = 0; i < file.size(); ++i)
            if (_cambiati.count(file[i].locale))
                errori.push_back(utf8_valido(nomi[i]) + ": " +
                                 t("cambiato in locale dopo l'analisi: non sostituito"));
        return errori;
    };
    if (_lavoro) {
        for (const auto& f : file) _lavoro->aggiungi(1, f.dimensione);
        _lavoro->controlla();
    }
    try {
        _scarica_file_insieme(file);
        return con_cambiati();
    } catch (const Annullato&) {
        throw;
    } catch (const std::exception&) {
    }
    // Il giro uno per uno rifà anche quelli già arrivati: si contano di nuovo da zero.
    if (_lavoro) _lavoro->file_fatti = 0, _lavoro->byte_fatti = 0;
    // Rifare uno per uno anche quelli già al posto costa poco e dà a ognuno il suo esito.
    for (size_t i = 0; i < file.size(); ++i) {
        try {
            _scarica_file_insieme({file[i]});
        } catch (const Annullato&) {
            throw;
        } catch (const std::exception& e) {
            errori.push_back(utf8_valido(nomi[i]) + ": " + utf8_valido(e.what()));
        }
    }
    return con_cambiati();
}

void Scaricamento::_scarica_file(const std::string& percorso_remoto,
                                 const std::string& percorso_locale) {
    _scarica_file_insieme({{percorso_remoto, percorso_locale, 0, std::nullopt, std::nullopt}});
}

void Scaricamento::_scarica_file_insieme(const std::vector<File>& tutti) {
    for (size_t inizio = 0; inizio < tutti.size(); inizio += FILE_PER_GRUPPO) {
        const std::vector<File> file(
            tutti.begin() + static_cast<long>(inizio),
            tutti.begin() + static_cast<long>(std::min(tutti.size(), inizio + FILE_PER_GRUPPO)));
        GruppoDaScaricare g(file);
        // Qualunque cosa accada, nessun temporaneo locale resta; se il programma
        // muore, li toglie il prossimo avvio (la voce del diario va via dopo di loro).
        std::optional<TemporaneiNelDiario> nel_diario;
        struct Pulizia {
            const std::vector<std::string>& t;
            std::optional<TemporaneiNelDiario>& diario;
            ~Pulizia() {
                for (const auto& p : t) ::unlink(p.c_str());
                diario.reset();
            }
        } pulizia{g.temporanei, nel_diario};
        Lavoro::controlla(_lavoro);
        if (_lavoro) _lavoro->corrente(file.front().remoto);
        std::vector<Descrittore> aperti = _crea_temporanei(g);
        nel_diario.emplace(g.temporanei);
        if (dopo_temporanei_per_prove) dopo_temporanei_per_prove(g.temporanei);
        preleva_con_sftp(_t, g);
        Lavoro::controlla(_lavoro);
        preleva_con_sudo(_t, g);
        // Da qui in poi solo passi locali e brevi: il gruppo arriva intero.
        Lavoro::controlla(_lavoro);
        _metti_al_posto(g);
    }
}

// Ogni temporaneo è creato qui, nuovo e 0600, con una parte casuale nel nome:
// un nome già presente (anche un collegamento messo lì da altri) non si apre
// mai, e nessuno lo prepara in anticipo.
std::vector<Descrittore> Scaricamento::_crea_temporanei(GruppoDaScaricare& g) {
    std::vector<Descrittore> aperti;
    for (const auto& f : g.file) {
        const std::string cartella = cartella_di(f.locale);
        std::error_code ec;
        fs::create_directories(cartella, ec);
        const std::string nome =
            unisci(cartella,
                   Trasferimenti::nome_temporaneo(std::string(Trasferimenti::_PREFISSO_DOWNLOAD) +
                                                      "-" + segno_casuale().substr(0, 8),
                                                  ultimo_componente(f.locale)));
        Descrittore d(
            ::open(nome.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!d.aperto()) errore(errore_sistema(nome, errno));
        g.temporanei.push_back(nome);
        g.descrittori.push_back(d.fd());
        aperti.push_back(std::move(d));
    }
    return aperti;
}

// 3. Al loro posto, in ordine, fino al primo che manca.
void Scaricamento::_metti_al_posto(const GruppoDaScaricare& g) {
    const bool sudo = _t.remoto->sudo_disponibile();
    for (size_t i = 0; i < g.file.size(); ++i) {
        const File& f = g.file[i];
        if (g.errore_sftp[i]) {
            if (!sudo) errore(*g.errore_sftp[i]);
            if (g.errore_cartella) errore(*g.errore_cartella);
            if (g.errore_sudo[i]) errore(*g.errore_sftp[i] + " / sudo: " + *g.errore_sudo[i]);
        }
        // Il contenuto è nel descrittore avuto alla creazione, mai nel nome: in una
        // cartella scrivibile da altri il nome si può sostituire, il file no.
        const int arrivato = g.descrittori[i];
        struct stat st {};
        const bool c_e = ::lstat(f.locale.c_str(), &st) == 0;
        // Il file locale è ancora quello che l'analisi ha visto? Altrimenti (un
        // cambio fatto in locale dopo) resta com'è.
        if (f.atteso && (f.atteso->assente
                             ? c_e
                             : !c_e || static_cast<uint64_t>(st.st_size) != f.atteso->dimensione ||
                                   st.st_mtim.tv_sec != f.atteso->modificato)) {
            _cambiati.insert(f.locale);
            continue;
        }
        if (c_e) {
            riscrivi_sul_posto(arrivato, f.locale);
        } else {
            // Un file nuovo prende il modo che ha sul server, come lo darebbe la
            // maschera dell'utente; se non si conosce, un file che solo sudo
            // leggeva resta leggibile solo da chi scarica. Va al suo posto con un
            // collegamento del descrittore stesso: nessun nome sostituito entra.
            const unsigned modo = g.modi[i] ? *g.modi[i] : (g.errore_sftp[i] ? 0600u : 0644u);
            const std::string proprio = "/proc/self/fd/" + std::to_string(arrivato);
            if (::fchmod(arrivato, modo & 0777 & ~maschera_utente()) != 0 ||
                ::linkat(AT_FDCWD, proprio.c_str(), AT_FDCWD, f.locale.c_str(),
                         AT_SYMLINK_FOLLOW) != 0)
                errore(errore_sistema(f.locale, errno));
            ::unlink(g.temporanei[i].c_str());
        }
        if (_lavoro) {
            struct stat arrivati {};
            ::fstat(arrivato, &arrivati);
            _lavoro->fatto(1, static_cast<uint64_t>(arrivati.st_size));
        }
    }
}

}  // namespace ormeggio
