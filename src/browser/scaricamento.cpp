#include "browser/scaricamento.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "base/descrittore.h"
#include "base/i18n.h"
#include "base/in_parallelo.h"
#include "base/percorsi.h"
#include "base/utf8.h"
#include "browser/contenuto_file.h"
#include "browser/diario_riscritture.h"
#include "browser/riscrittura_locale.h"
#include "remote/remoto.h"

namespace ormeggio {

namespace fs = std::filesystem;

namespace {

// Un gruppo di file alla volta: i temporanei locali non crescono con l'albero.
constexpr size_t FILE_PER_GRUPPO = 512;
// Fin qui gli alberi degli elementi selezionati partono insieme al loro tipo.
constexpr size_t ALBERI_INSIEME = 16;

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

FileDaScaricare file_da(const VoceDaScaricare& v, const std::string& remoto,
                        const std::string& locale) {
    return {remoto, locale, v, std::nullopt};
}

std::string testo_non_regolare() {
    return t("non è un file regolare: non scaricato");
}

// Un collegamento che si rifà in locale: relativo e senza "..", porta sempre sotto
// la cartella in cui sta, anche passando per altri collegamenti fatti così.
bool destinazione_interna(std::string_view d) {
    if (d.empty() || d.front() == '/') return false;
    for (size_t da = 0;;) {
        const size_t a = d.find('/', da);
        if (d.substr(da, a == std::string_view::npos ? a : a - da) == "..") return false;
        if (a == std::string_view::npos) return true;
        da = a + 1;
    }
}

// Il processo di un nostro temporaneo dal suo nome
// (".ormeggio-dl-<8 cifre esadecimali>-<pid>-<n>-<nome>").
std::optional<pid_t> processo_del_temporaneo(std::string_view nome) {
    const std::string testa = std::string(Trasferimenti::_PREFISSO_DOWNLOAD) + "-";
    if (!nome.starts_with(testa)) return std::nullopt;
    nome.remove_prefix(testa.size());
    if (nome.size() < 9 || nome[8] != '-' ||
        !std::all_of(nome.begin(), nome.begin() + 8,
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
        return std::nullopt;
    nome.remove_prefix(9);
    pid_t pid = 0;
    auto [fine, e] = std::from_chars(nome.data(), nome.data() + nome.size(), pid);
    if (e != std::errc() || pid <= 0 || fine == nome.data() + nome.size() || *fine != '-')
        return std::nullopt;
    return pid;
}

}  // namespace

void togli_temporanei_rimasti(const std::string& cartella) {
    const Descrittore d(::open(cartella.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d.aperto()) return;
    std::error_code ec;
    std::vector<std::string> nomi;
    for (fs::directory_iterator it(cartella, ec), fine; !ec && it != fine; it.increment(ec)) {
        std::string nome = it->path().filename().string();
        // Solo i nostri, di un processo che non c'è più (un altro programma in corso
        // ha il suo processo vivo).
        auto pid = processo_del_temporaneo(nome);
        if (!pid || *pid == ::getpid() || ::kill(*pid, 0) == 0 || errno != ESRCH) continue;
        nomi.push_back(std::move(nome));
    }
    for (const auto& nome : nomi) {
        const Descrittore f(::openat(d.fd(), nome.c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat aperto {};
        struct stat ora {};
        // Un processo con lo stesso numero in un altro spazio dei processi lo tiene
        // ancora aperto (e bloccato): resta.
        if (!f.aperto() || ::fstat(f.fd(), &aperto) != 0 || !S_ISREG(aperto.st_mode) ||
            aperto.st_uid != ::geteuid() || ::flock(f.fd(), LOCK_EX | LOCK_NB) != 0)
            continue;
        if (::fstatat(d.fd(), nome.c_str(), &ora, AT_SYMLINK_NOFOLLOW) == 0 &&
            ora.st_dev == aperto.st_dev && ora.st_ino == aperto.st_ino)
            ::unlinkat(d.fd(), nome.c_str(), 0);
    }
}

std::vector<std::string> Scaricamento::scarica(const std::vector<std::string>& selezionati,
                                               const std::string& destinazione) {
    std::vector<std::string> errori;
    auto fallito = [&](const std::string& percorso, const std::string& testo) {
        errori.push_back(utf8_valido(percorso) + ": " + utf8_valido(testo));
    };
    // Tipo e albero di ogni elemento: pochi elementi, tutti insieme (una cartella
    // non aspetta il suo tipo per elencarsi); molti, prima i tipi in pochi comandi,
    // poi gli alberi delle sole cartelle.
    const size_t n = selezionati.size();
    std::vector<Identificata> voci;
    std::vector<std::pair<std::vector<VoceDaScaricare>, TestoErrore>> alberi(n);
    const bool insieme = n <= ALBERI_INSIEME;
    in_parallelo(insieme ? n + 1 : 1, ALBERI_INSIEME + 1, [&](size_t k) {
        if (k == 0)
            voci = identifica(*_t.remoto, selezionati);
        else
            alberi[k - 1] = albero_da_scaricare(*_t.remoto, selezionati[k - 1]);
    });
    auto cartella = [&](size_t i) {
        return voci[i].voce && voci[i].voce->identita.tipo == TipoVoce::cartella;
    };
    if (!insieme) {
        std::vector<size_t> cartelle;
        for (size_t i = 0; i < n; ++i)
            if (cartella(i)) cartelle.push_back(i);
        in_parallelo(cartelle.size(), ALBERI_INSIEME, [&](size_t k) {
            alberi[cartelle[k]] = albero_da_scaricare(*_t.remoto, selezionati[cartelle[k]]);
        });
    }
    if (_lavoro) {
        auto conta = [&](const VoceDaScaricare& v) {
            if (v.identita.tipo != TipoVoce::cartella)
                _lavoro->aggiungi(1, v.identita.tipo == TipoVoce::file ? v.misura : 0);
        };
        for (size_t i = 0; i < n; ++i) {
            if (!voci[i].voce) continue;
            conta(*voci[i].voce);
            if (cartella(i) && !alberi[i].second)
                for (const auto& v : alberi[i].first) conta(v);
        }
        _lavoro->controlla();
    }
    // I file selezionati uno accanto all'altro vanno insieme; se il gruppo fallisce,
    // di nuovo uno per uno, ciascuno con il suo errore.
    std::vector<std::pair<std::string, File>> di_fila;
    auto scarica_di_fila = [&] {
        std::vector<File> file;
        for (const auto& [p, f] : di_fila) file.push_back(f);
        const size_t esiti_prima = _esiti.size();
        try {
            _scarica_file_insieme(file);
        } catch (const Annullato&) {
            throw;
        } catch (...) {
            _esiti.resize(esiti_prima);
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
        if (voci[i].errore) {
            fallito(percorso, t("Non riesco a sapere se {percorso} esiste: {e}",
                                {{"percorso", utf8_valido(percorso)}, {"e", *voci[i].errore}}));
            continue;
        }
        if (!voci[i].voce) {
            fallito(percorso,
                    t("{percorso} non esiste sul server", {{"percorso", utf8_valido(percorso)}}));
            continue;
        }
        const std::string locale = unisci(destinazione, ultimo_componente(percorso));
        if (!cartella(i)) {
            di_fila.emplace_back(percorso, file_da(*voci[i].voce, percorso, locale));
            continue;
        }
        scarica_di_fila();
        try {
            std::error_code ec;
            fs::create_directories(locale, ec);
            if (ec) errore(errore_sistema(locale, ec.value()));
            if (!alberi[i].second) {
                _scarica_albero(percorso, locale, alberi[i].first);
                continue;
            }
            // Senza find: una cartella alla volta con SFTP.
            try {
                _scarica_cartella_ricorsiva(percorso, locale);
            } catch (const ssh::Errore& e) {
                errore(
                    t("Errore nel leggere {percorso}: {e}",
                      {{"percorso", utf8_valido(percorso)},
                       {"e", "find: " + *alberi[i].second + " / SFTP: " + utf8_valido(e.what())}}));
            }
        } catch (const Annullato&) {
            throw;
        } catch (...) {
            fallito(percorso, testo_di(std::current_exception()));
        }
    }
    scarica_di_fila();
    for (const auto& [remoto, testo] : _esiti) fallito(remoto, testo);
    return errori;
}

void Scaricamento::_scarica_percorso(const std::string& percorso_remoto,
                                     const std::string& destinazione_locale) {
    auto errori = scarica({percorso_remoto}, destinazione_locale);
    if (!errori.empty()) errore(errori.front());
}

void Scaricamento::_scarica_albero(const std::string& percorso_remoto,
                                   const std::string& destinazione_locale,
                                   const std::vector<VoceDaScaricare>& voci) {
    std::vector<File> file;
    for (const auto& v : voci) {
        const std::string remoto = unisci(percorso_remoto, v.nome);
        const std::string locale = unisci(destinazione_locale, v.nome);
        if (v.identita.tipo != TipoVoce::cartella) {
            file.push_back(file_da(v, remoto, locale));
            continue;
        }
        // Un server che mostra cartelle annidate senza fine trova un limite.
        if (static_cast<size_t>(std::count(v.nome.begin(), v.nome.end(), '/')) >=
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
        errore(
            utf8_valido(percorso_remoto) + ": " +
            t("più di {n} livelli di cartelle", {{"n", std::to_string(ssh::PROFONDITA_MASSIMA)}}));
    ++_profondita;
    struct Esci {
        size_t& p;
        ~Esci() { --p; }
    } esci{_profondita};
    if (!_t.remoto->sftp) errore(t("canale SFTP non aperto"));
    // L'ordine dell'elenco resta: i file consecutivi viaggiano insieme, una
    // cartella in mezzo li separa.
    std::vector<File> di_fila;
    auto scarica_di_fila = [&] {
        if (_lavoro)
            for (const auto& f : di_fila)
                _lavoro->aggiungi(
                    1, f.elencata.identita.tipo == TipoVoce::file ? f.elencata.misura : 0);
        _scarica_file_insieme(di_fila);
        di_fila.clear();
    };
    for (const auto& s : _t.remoto->sftp->elenca(percorso_remoto)) {
        if (!nome_di_voce_valido(s.nome))
            errore(t("{percorso}: il server ha dato un nome non valido: {nome}",
                     {{"percorso", utf8_valido(percorso_remoto)}, {"nome", utf8_valido(s.nome)}}));
        const std::string remoto = unisci(percorso_remoto, s.nome);
        const std::string locale = unisci(destinazione_locale, s.nome);
        const VoceDaScaricare v = voce_da_sftp(s);
        if (v.identita.tipo == TipoVoce::cartella) {
            scarica_di_fila();
            std::error_code ec;
            fs::create_directories(locale, ec);
            if (ec) errore(errore_sistema(locale, ec.value()));
            _scarica_cartella_ricorsiva(remoto, locale);
        } else {
            di_fila.push_back(file_da(v, remoto, locale));
        }
    }
    scarica_di_fila();
}

std::vector<std::string> Scaricamento::scarica_relativi(
    const std::vector<std::string>& relativi, const std::string& base_remota,
    const std::string& base_locale, const std::map<std::string, Atteso>* attesi) {
    std::vector<std::string> errori, validi, remoti, nomi;
    for (const auto& rel : relativi) {
        // I percorsi vengono dal server: nessuno esce dalla cartella confrontata.
        if (!relativo_valido(rel)) {
            errori.push_back(utf8_valido(rel) + ": " + t("percorso non valido dal server"));
            continue;
        }
        validi.push_back(rel);
        remoti.push_back(unisci(base_remota, rel));
    }
    // Tipo, identità, misura e modo di ognuno in pochi comandi: ciò che si legge poi
    // è solo la voce vista qui.
    const auto voci = identifica(*_t.remoto, remoti);
    std::map<std::string, std::string> relativo_di;
    std::vector<File> file;
    for (size_t k = 0; k < validi.size(); ++k) {
        const std::string& rel = validi[k];
        const auto& id = voci[k];
        std::string motivo;
        if (id.errore)
            motivo = t("Non riesco a sapere se {percorso} esiste: {e}",
                       {{"percorso", utf8_valido(remoti[k])}, {"e", *id.errore}});
        else if (!id.voce)
            motivo = t("{percorso} non esiste sul server", {{"percorso", utf8_valido(remoti[k])}});
        else if (id.voce->identita.tipo == TipoVoce::cartella)
            motivo = testo_non_regolare();
        const fs::path locale = fs::path(base_locale) / rel;
        std::error_code ec;
        if (motivo.empty()) fs::create_directories(locale.parent_path(), ec);
        if (ec) motivo = errore_sistema(locale.parent_path().string(), ec.value());
        if (!motivo.empty()) {
            errori.push_back(utf8_valido(rel) + ": " + motivo);
            continue;
        }
        file.push_back(file_da(*id.voce, remoti[k], locale.string()));
        if (attesi)
            if (auto it = attesi->find(rel); it != attesi->end()) file.back().atteso = it->second;
        nomi.push_back(rel);
        relativo_di[remoti[k]] = rel;
    }
    auto con_esiti = [&] {
        for (size_t i = 0; i < file.size(); ++i)
            if (_cambiati.count(file[i].locale))
                errori.push_back(utf8_valido(nomi[i]) + ": " +
                                 t("cambiato in locale dopo l'analisi: non sostituito"));
        for (const auto& [remoto, testo] : _esiti)
            errori.push_back(utf8_valido(relativo_di[remoto]) + ": " + testo);
        return errori;
    };
    if (_lavoro) {
        for (const auto& f : file)
            _lavoro->aggiungi(1,
                              f.elencata.identita.tipo == TipoVoce::file ? f.elencata.misura : 0);
        _lavoro->controlla();
    }
    try {
        _scarica_file_insieme(file);
        return con_esiti();
    } catch (const Annullato&) {
        throw;
    } catch (const std::exception&) {
    }
    // Il giro uno per uno rifà anche quelli già arrivati: si contano di nuovo da zero.
    if (_lavoro) _lavoro->file_fatti = 0, _lavoro->byte_fatti = 0;
    _esiti.clear();
    _cambiati.clear();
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
    return con_esiti();
}

void Scaricamento::_scarica_file(const std::string& percorso_remoto,
                                 const std::string& percorso_locale) {
    const auto id = identifica(*_t.remoto, {percorso_remoto}).front();
    if (id.errore)
        errore(t("Non riesco a sapere se {percorso} esiste: {e}",
                 {{"percorso", utf8_valido(percorso_remoto)}, {"e", *id.errore}}));
    if (!id.voce)
        errore(t("{percorso} non esiste sul server", {{"percorso", utf8_valido(percorso_remoto)}}));
    _collegamenti = false;
    _esiti.clear();
    _scarica_file_insieme({file_da(*id.voce, percorso_remoto, percorso_locale)});
    if (!_esiti.empty()) errore(utf8_valido(percorso_remoto) + ": " + _esiti.front().second);
}

void Scaricamento::_scarica_file_insieme(const std::vector<File>& tutti) {
    for (size_t inizio = 0; inizio < tutti.size(); inizio += FILE_PER_GRUPPO) {
        const std::vector<File> file(
            tutti.begin() + static_cast<long>(inizio),
            tutti.begin() + static_cast<long>(std::min(tutti.size(), inizio + FILE_PER_GRUPPO)));
        GruppoDaScaricare g(file);
        for (size_t i = 0; i < file.size(); ++i) {
            const TipoVoce tipo = file[i].elencata.identita.tipo;
            if (tipo != TipoVoce::file && tipo != TipoVoce::collegamento)
                g.saltato[i] = testo_non_regolare();
        }
        // Qualunque cosa accada, nessun temporaneo locale resta; se il programma
        // muore, li toglie il prossimo avvio (la voce del diario va via dopo di loro)
        // o il prossimo scaricamento nella stessa cartella.
        std::optional<TemporaneiNelDiario> nel_diario;
        struct Pulizia {
            const std::vector<std::string>& t;
            std::optional<TemporaneiNelDiario>& diario;
            ~Pulizia() {
                for (const auto& p : t)
                    if (!p.empty()) ::unlink(p.c_str());
                diario.reset();
            }
        } pulizia{g.temporanei, nel_diario};
        Lavoro::controlla(_lavoro);
        if (_lavoro) _lavoro->corrente(file.front().remoto);
        std::vector<Descrittore> aperti = _crea_temporanei(g);
        std::vector<std::string> nel_gruppo;
        for (const auto& p : g.temporanei)
            if (!p.empty()) nel_gruppo.push_back(p);
        nel_diario.emplace(nel_gruppo);
        if (dopo_temporanei_per_prove) dopo_temporanei_per_prove(nel_gruppo);
        preleva_con_sftp(_t, g);
        Lavoro::controlla(_lavoro);
        preleva_con_sudo(_t, g, _lavoro);
        // Da qui in poi solo passi locali e brevi: il gruppo arriva intero.
        Lavoro::controlla(_lavoro);
        _metti_al_posto(g);
    }
}

// Ogni temporaneo è creato qui, nuovo e 0600, con una parte casuale nel nome:
// un nome già presente (anche un collegamento messo lì da altri) non si apre
// mai, e nessuno lo prepara in anticipo. Resta bloccato (flock) finché è aperto:
// chi cerca i temporanei rimasti non lo prende per uno di un processo morto.
std::vector<Descrittore> Scaricamento::_crea_temporanei(GruppoDaScaricare& g) {
    std::vector<Descrittore> aperti;
    for (size_t i = 0; i < g.file.size(); ++i) {
        const File& f = g.file[i];
        if (f.elencata.identita.tipo != TipoVoce::file || g.saltato[i]) {
            g.temporanei.emplace_back();
            g.descrittori.push_back(-1);
            continue;
        }
        const std::string cartella = cartella_di(f.locale);
        std::error_code ec;
        fs::create_directories(cartella, ec);
        if (_ripulite.insert(cartella).second) togli_temporanei_rimasti(cartella);
        const std::string nome =
            unisci(cartella,
                   Trasferimenti::nome_temporaneo(std::string(Trasferimenti::_PREFISSO_DOWNLOAD) +
                                                      "-" + segno_casuale().substr(0, 8),
                                                  ultimo_componente(f.locale)));
        Descrittore d(
            ::open(nome.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!d.aperto()) errore(errore_sistema(nome, errno));
        ::flock(d.fd(), LOCK_SH);
        g.temporanei.push_back(nome);
        g.descrittori.push_back(d.fd());
        aperti.push_back(std::move(d));
    }
    return aperti;
}

bool Scaricamento::_collegamento_locale(const File& f) {
    const std::string& d = f.elencata.destinazione;
    if (!_collegamenti || !destinazione_interna(d)) return false;
    struct stat st {};
    if (::lstat(f.locale.c_str(), &st) == 0) {
        // Già lo stesso collegamento: niente da fare; altro al suo posto resta.
        if (!S_ISLNK(st.st_mode)) return false;
        std::string c(PATH_MAX, '\0');
        const ssize_t n = ::readlink(f.locale.c_str(), c.data(), c.size());
        return n >= 0 && std::string_view(c.data(), static_cast<size_t>(n)) == d;
    }
    if (errno != ENOENT) errore(errore_sistema(f.locale, errno));
    if (::symlink(d.c_str(), f.locale.c_str()) != 0) errore(errore_sistema(f.locale, errno));
    return true;
}

// 3. Al loro posto, in ordine, fino al primo che manca.
void Scaricamento::_metti_al_posto(const GruppoDaScaricare& g) {
    const bool sudo = _t.remoto->sudo_disponibile();
    for (size_t i = 0; i < g.file.size(); ++i) {
        const File& f = g.file[i];
        if (f.elencata.identita.tipo == TipoVoce::collegamento) {
            if (!_collegamento_locale(f))
                _esiti.emplace_back(f.remoto, testo_collegamento(f.elencata.destinazione));
            else if (_lavoro)
                _lavoro->fatto(1);
            continue;
        }
        if (g.saltato[i]) {
            _esiti.emplace_back(f.remoto, *g.saltato[i]);
            continue;
        }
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
            // maschera dell'utente. Va al suo posto con un collegamento del
            // descrittore stesso: nessun nome sostituito entra.
            const std::string proprio = "/proc/self/fd/" + std::to_string(arrivato);
            if (::fchmod(arrivato, f.elencata.modo & 0777 & ~maschera_utente()) != 0 ||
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
