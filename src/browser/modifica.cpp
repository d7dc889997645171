#include "browser/modifica.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/descrittore.h"
#include "base/i18n.h"
#include "base/in_parallelo.h"
#include "base/percorsi.h"
#include "base/utf8.h"
#include "browser/caricamento.h"
#include "browser/cartella_modifiche.h"
#include "browser/file_accanto.h"
#include "browser/scaricamento.h"
#include "remote/registro.h"
#include "sessions/impostazioni.h"

extern char** environ;

namespace ormeggio {

namespace fs = std::filesystem;

namespace {

// Un editor che salva scrive spesso in più colpi (tronca, scrive, chiude, cambia
// i modi): si aspetta che taccia un attimo, poi si carica una volta sola.
constexpr auto QUIETE = std::chrono::milliseconds(50);
// Un editor che esce prima di così senza aver cambiato nulla ha passato il file a
// una sua istanza già aperta: la modifica la chiude l'utente dall'elenco.
constexpr auto USCITA_PRECOCE = std::chrono::seconds(2);
constexpr size_t DIFFERENZE_MASSIME = 1 << 20;

std::string errore_sistema(const std::string& cosa, int e) {
    return utf8_valido(cosa) + ": " + std::strerror(e);
}

// Copia a blocchi attraverso i descrittori (mai il file intero in memoria).
void copia_file(const std::string& da, const std::string& a) {
    Descrittore in(::open(da.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!in.aperto()) throw std::runtime_error(errore_sistema(da, errno));
    struct stat st {};
    if (::fstat(in.fd(), &st) != 0 || !S_ISREG(st.st_mode))
        throw std::runtime_error(utf8_valido(da) + ": " + t("non è un file regolare"));
    Descrittore out(::open(a.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out.aperto()) throw std::runtime_error(errore_sistema(a, errno));
    std::vector<char> buf(1 << 16);
    for (;;) {
        const ssize_t n = ::read(in.fd(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(errore_sistema(da, errno));
        if (n == 0) break;
        for (ssize_t fatti = 0; fatti < n;) {
            const ssize_t w = ::write(out.fd(), buf.data() + fatti, static_cast<size_t>(n - fatti));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) throw std::runtime_error(errore_sistema(a, errno));
            fatti += w;
        }
    }
}

std::string data_per_nome() {
    const std::time_t ora = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&ora, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

pid_t avvia_processo(const std::vector<std::string>& argomenti, int uscita = -1) {
    std::vector<char*> argv;
    for (const auto& a : argomenti) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t azioni;
    posix_spawn_file_actions_init(&azioni);
    if (uscita >= 0) posix_spawn_file_actions_adddup2(&azioni, uscita, 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Un gruppo di processi suo: un Ctrl+C nel terminale del programma non chiude l'editor.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    const int e = ::posix_spawnp(&pid, argv[0], &azioni, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&azioni);
    posix_spawnattr_destroy(&attr);
    if (e != 0) throw std::runtime_error(errore_sistema(argomenti[0], e));
    return pid;
}

}  // namespace

ComandoEditor comando_editor(const std::string& file) {
    const std::string scelto(senza_spazi(leggi_impostazione("editor")));
    // La riga scelta dall'utente va alla shell com'è; il file arriva come "$1", mai
    // dentro la riga: un nome con "$(…)" o spazi resta un nome.
    if (!scelto.empty()) return {{"/bin/sh", "-c", scelto + " \"$1\"", "ormeggio", file}, true};
    const char* visual = std::getenv("VISUAL");
    const char* editor = std::getenv("EDITOR");
    if ((visual && *visual) || (editor && *editor))
        return {{"x-terminal-emulator", "-e", "/bin/sh", "-c", "exec ${VISUAL:-$EDITOR} \"$1\"",
                 "ormeggio", file},
                true};
    return {{"xdg-open", file}, false};
}

struct SessioneModifica {
    unsigned long id = 0;
    std::string remoto, nome, cartella, locale;
    bool sola_lettura = false;
    int wd = -1;
    operazioni_file::StatoFile base;  // il file del server come l'ultima volta che lo si è visto
    std::optional<Attributi> attributi;  // del file del server all'apertura
    std::string ultimo_sha;           // il contenuto locale già sul server
    std::string sha_apertura;         // il contenuto scaricato all'apertura
    size_t salvataggi = 0;            // quelli arrivati sul server
    bool sporco = false, in_corso = false, conflitto = false, terminando = false;
    // Scelta data a un conflitto, da eseguire dal lavoratore.
    std::optional<SceltaConflitto> scelta;
};

struct Modifiche::Nucleo : std::enable_shared_from_this<Modifiche::Nucleo> {
    std::shared_ptr<Trasferimenti> tr;
    Ascolto ascolto;
    mutable std::mutex m;  // sessioni, radice, blocco, attese
    std::map<unsigned long, std::shared_ptr<SessioneModifica>> sessioni;
    unsigned long ultimo_id = 0;
    std::string radice;
    Descrittore blocco;  // tiene radice finché il processo vive (cartella_modifiche.h)
    int ino = -1, sveglia = -1;
    bool osservatore = false, finito = false;
    std::vector<std::function<void()>> attese;

    ~Nucleo() {
        if (ino >= 0) ::close(ino);
        if (sveglia >= 0) ::close(sveglia);
    }

    // Mai con il mutex preso: chi ascolta può chiedere l'elenco.
    void avvisa(EventoModifica::Tipo tipo, const SessioneModifica& s, std::string testo) {
        Ascolto a;
        {
            std::lock_guard l(m);
            a = ascolto;
        }
        if (a) a({tipo, s.id, s.remoto, std::move(testo)});
    }

    // La cartella privata e l'osservatore, al primo uso. Con il mutex preso.
    void prepara() {
        if (radice.empty()) radice = crea_cartella_modifiche(base_modifiche(), blocco);
        if (osservatore) return;
        ino = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        sveglia = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (ino < 0 || sveglia < 0) throw std::runtime_error(errore_sistema("inotify", errno));
        osservatore = true;
        std::thread([n = shared_from_this()] { n->osserva(); }).detach();
    }

    void osserva() {
        alignas(inotify_event) char buf[16384];
        for (;;) {
            pollfd p[2] = {{ino, POLLIN, 0}, {sveglia, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[1].revents) return;
            const ssize_t n = ::read(ino, buf, sizeof buf);
            if (n <= 0) continue;
            for (ssize_t k = 0; k < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + k);
                k += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                if (!(ev->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) || ev->len == 0) continue;
                const std::string nome(ev->name);
                std::lock_guard l(m);
                for (auto& [id, s] : sessioni)
                    // Solo il file stesso: i file di scorta dell'editor hanno altri nomi.
                    if (s->wd == ev->wd && s->nome == nome && !s->sola_lettura) {
                        s->sporco = true;
                        avvia_lavoratore(s);
                    }
            }
        }
    }

    // Con il mutex preso.
    void avvia_lavoratore(const std::shared_ptr<SessioneModifica>& s) {
        if (s->in_corso || s->conflitto) return;
        s->in_corso = true;
        std::thread([n = shared_from_this(), s] { n->lavora(s); }).detach();
    }

    void lavora(const std::shared_ptr<SessioneModifica>& s) {
        for (;;) {
            std::this_thread::sleep_for(QUIETE);
            std::optional<SceltaConflitto> scelta;
            {
                std::lock_guard l(m);
                scelta = s->scelta;
                s->scelta.reset();
                if (!scelta && (!s->sporco || s->conflitto || s->sola_lettura)) {
                    s->in_corso = false;
                    // Un conflitto ancora senza risposta tiene la copia: sono modifiche
                    // dell'utente che non sono sul server.
                    if (s->terminando && !s->conflitto) break;
                    return;
                }
                s->sporco = false;
            }
            salva(*s, scelta);
        }
        togli(s);
    }

    void salva(SessioneModifica& s, std::optional<SceltaConflitto> scelta) {
        Remoto& r = *tr->remoto;
        const std::string mostrato = utf8_valido(s.remoto);
        try {
            const std::string invio = s.cartella + "-invio/" + s.nome;
            copia_file(s.locale, invio);
            const std::string sha = caricamento::_impronta_locale(invio);
            std::string gia_sul_server;
            {
                std::lock_guard l(m);
                gia_sul_server = s.ultimo_sha;
            }
            if (!scelta && sha == gia_sul_server) {
                if (s.terminando) return;
                avvisa(EventoModifica::Tipo::invariato, s,
                       t("{percorso}: nessun cambiamento da caricare.", {{"percorso", mostrato}}));
                return;
            }
            std::string destinazione = s.remoto;
            std::vector<Esito> esiti;
            if (scelta == SceltaConflitto::accanto) {
                // Di chi era il file aperto e non più leggibile di lui: la copia di un
                // segreto 640 non diventa un 644 della cartella.
                const auto attributi =
                    file_accanto::attributi(s.attributi, r.attributi_di(cartella_di(s.remoto)));
                if (!attributi)
                    throw std::runtime_error(t("proprietario e modo del file aperto non noti"));
                // Un nome accanto che non c'è: il passo con sudo lo controlla nello
                // stesso momento in cui mette il file, mai sopra un altro.
                const std::string base = s.remoto + ".ormeggio-" + data_per_nome();
                for (int k = 1; k <= 20; ++k) {
                    destinazione = k == 1 ? base : base + "-" + std::to_string(k);
                    esiti = {file_accanto::carica(*tr, invio, destinazione, *attributi)};
                    if (esiti.front().stato != "cambiato") break;
                }
            } else {
                // Il file del server è ancora quello aperto (o l'ultimo caricato)? Lo
                // controlla il passo con sudo che lo sostituisce, subito prima della
                // rinomina: misura, data e impronta.
                std::optional<Atteso> atteso;
                if (!scelta)
                    atteso = Atteso{false, s.base.dimensione, s.base.modificato, s.base.sha256};
                esiti = caricamento::_carica_file_molti(*tr, {{invio, destinazione}}, {atteso});
            }
            const Esito& e = esiti.front();
            if (e.stato == "cambiato" && destinazione == s.remoto) {
                {
                    std::lock_guard l(m);
                    s.conflitto = true;
                }
                registro::scrivi(registro::_adesso() + "  modifica: " + mostrato + ": " +
                                 e.errore.value_or("cambiato sul server") + ", non caricato");
                avvisa(EventoModifica::Tipo::conflitto, s,
                       t("{percorso} è cambiato sul server da quando l'hai aperto: non l'ho "
                         "sovrascritto.",
                         {{"percorso", mostrato}}));
                return;
            }
            if (e.stato != "sovrascritto" && e.stato != "nuovo")
                throw std::runtime_error(e.errore.value_or(t("esito mancante")));
            const std::string dove = utf8_valido(destinazione);
            registro::scrivi(registro::_adesso() + "  modifica: " + dove +
                             " salvato sul server (sha256 " + sha.substr(0, 12) + ")");
            if (destinazione != s.remoto) {
                avvisa(EventoModifica::Tipo::salvato, s,
                       t("Salvato accanto come {percorso}.", {{"percorso", dove}}));
                return;
            }
            {
                // Letta anche da chi aspetta la fine dell'editor.
                std::lock_guard l(m);
                s.ultimo_sha = sha;
                ++s.salvataggi;
            }
            avvisa(EventoModifica::Tipo::salvato, s,
                   t("{percorso} salvato sul server e verificato.", {{"percorso", dove}}));
            // La nuova fotografia per il prossimo salvataggio (la data l'ha data il
            // server). Se nel frattempo il contenuto non è più il nostro, resta la
            // nostra impronta: il prossimo salvataggio lo troverà cambiato.
            std::error_code ec;
            s.base.dimensione = fs::file_size(invio, ec);
            s.base.sha256 = sha;
            auto st = operazioni_file::stato_molti(r, {s.remoto});
            if (st[0].stato) s.base.modificato = st[0].stato->modificato;
        } catch (const std::exception& e) {
            registro::scrivi(registro::_adesso() + "  modifica: " + mostrato + ": " +
                             utf8_valido(e.what()));
            avvisa(EventoModifica::Tipo::errore, s,
                   t("{percorso} non salvato sul server: {e}",
                     {{"percorso", mostrato}, {"e", utf8_valido(e.what())}}));
        }
    }

    // Con il mutex preso.
    void togli_radice() {
        std::error_code ec;
        fs::remove_all(radice, ec);
        radice.clear();
        blocco.chiudi();
    }

    // Toglie la copia locale di una modifica finita (nessun lavoratore è in corso).
    void togli(const std::shared_ptr<SessioneModifica>& s) {
        std::vector<std::function<void()>> da_chiamare;
        {
            std::lock_guard l(m);
            if (s->wd >= 0) {
                // Un'altra modifica nella stessa cartella non c'è: una cartella per file.
                ::inotify_rm_watch(ino, s->wd);
                s->wd = -1;
            }
            sessioni.erase(s->id);
            std::error_code ec;
            for (const char* coda : {"", "-invio", "-server"}) {
                // Una copia in sola lettura: anche la cartella lo è, ma resta dell'utente.
                fs::remove_all(s->cartella + coda, ec);
            }
            if (sessioni.empty() && finito) togli_radice();
            if (sessioni.empty()) da_chiamare.swap(attese);
        }
        avvisa(EventoModifica::Tipo::chiuso, *s,
               t("Modifica di {percorso} finita.", {{"percorso", utf8_valido(s->remoto)}}));
        for (auto& f : da_chiamare)
            if (f) f();
    }

    void termina(unsigned long id) {
        std::shared_ptr<SessioneModifica> s;
        {
            std::lock_guard l(m);
            auto it = sessioni.find(id);
            if (it == sessioni.end() || it->second->terminando) return;
            s = it->second;
            s->terminando = true;
            // Un conflitto senza risposta: la copia resta finché l'utente non sceglie.
            if (s->conflitto) return;
            // Un ultimo controllo: un salvataggio appena fatto e non ancora visto
            // parte prima che la copia se ne vada (il confronto dell'impronta lo
            // salta se non è cambiato nulla).
            if (!s->sola_lettura && !s->conflitto) s->sporco = true;
            if (s->in_corso || (s->sporco && !s->conflitto)) {
                avvia_lavoratore(s);
                return;
            }
        }
        togli(s);
    }
};

Modifiche::Modifiche(std::shared_ptr<Trasferimenti> tr, Ascolto ascolto)
    : _n(std::make_shared<Nucleo>()) {
    _n->tr = std::move(tr);
    _n->ascolto = std::move(ascolto);
}

Modifiche::~Modifiche() {
    termina_tutte();
    std::lock_guard l(_n->m);
    _n->ascolto = nullptr;
    if (_n->sveglia >= 0) {
        const uint64_t uno = 1;
        [[maybe_unused]] auto w = ::write(_n->sveglia, &uno, sizeof uno);
    }
}

unsigned long Modifiche::apri(const std::string& percorso_remoto, bool sola_lettura,
                              std::optional<ComandoEditor> comando) {
    auto s = std::make_shared<SessioneModifica>();
    s->remoto = percorso_remoto;
    s->nome = ultimo_componente(percorso_remoto);
    s->sola_lettura = sola_lettura;
    {
        std::lock_guard l(_n->m);
        // Due copie modificabili dello stesso file si darebbero torto a vicenda a ogni
        // salvataggio; guardarlo accanto a una modifica non disturba.
        for (const auto& [id, altra] : _n->sessioni)
            if (altra->remoto == percorso_remoto && !altra->terminando && !sola_lettura &&
                !altra->sola_lettura)
                throw std::runtime_error(t("{percorso} è già aperto: lo trovi fra i file in "
                                           "modifica.",
                                           {{"percorso", utf8_valido(percorso_remoto)}}));
        _n->prepara();
        _n->finito = false;
        s->id = ++_n->ultimo_id;
        s->cartella = _n->radice + "/" + std::to_string(s->id);
    }
    s->locale = s->cartella + "/" + s->nome;
    auto pulisci = [&] {
        std::error_code ec;
        for (const char* coda : {"", "-invio", "-server"}) fs::remove_all(s->cartella + coda, ec);
    };
    try {
        for (const char* coda : {"", "-invio"})
            if (::mkdir((s->cartella + coda).c_str(), 0700) != 0)
                throw std::runtime_error(errore_sistema(s->cartella + coda, errno));
        // Il file nasce 600 e lo scaricamento lo riscrive sul posto: il modo resta.
        Descrittore f(::open(s->locale.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!f.aperto()) throw std::runtime_error(errore_sistema(s->locale, errno));
        f = Descrittore();
        Remoto& r = *_n->tr->remoto;
        // Scaricato e poi fotografato: se la fotografia non ha l'impronta della copia,
        // il file è cambiato in mezzo e si riprova una volta.
        for (int prova = 0;; ++prova) {
            Scaricamento(*_n->tr)._scarica_file(percorso_remoto, s->locale);
            // Con la fotografia, gli attributi: un file fatto da questo li prende.
            std::vector<operazioni_file::EsitoStato> st;
            in_parallelo(sola_lettura ? 1 : 2, 2, [&](size_t k) {
                if (k == 0)
                    st = operazioni_file::stato_molti(r, {percorso_remoto});
                else
                    s->attributi = r.attributi_di(percorso_remoto);
            });
            if (st[0].errore) throw std::runtime_error(*st[0].errore);
            if (!st[0].stato)
                throw std::runtime_error(t("{percorso} non esiste sul server",
                                           {{"percorso", utf8_valido(percorso_remoto)}}));
            s->ultimo_sha = s->sha_apertura = caricamento::_impronta_locale(s->locale);
            s->base = *st[0].stato;
            if (s->base.sha256 == s->ultimo_sha) break;
            if (prova == 1)
                throw std::runtime_error(t("{percorso} cambia sul server mentre lo scarico",
                                           {{"percorso", utf8_valido(percorso_remoto)}}));
        }
        if (sola_lettura) ::chmod(s->locale.c_str(), 0400);
        ComandoEditor c = comando ? *comando : comando_editor(s->locale);
        for (auto& a : c.argomenti)
            if (a == "{}") a = s->locale;
        pid_t pid = -1;
        {
            // Osservata prima che l'editor parta, e la sessione c'è prima che
            // l'osservatore possa vedere un salvataggio: nessuno va perso.
            std::lock_guard l(_n->m);
            if (!sola_lettura) {
                s->wd = ::inotify_add_watch(_n->ino, s->cartella.c_str(),
                                            IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR);
                if (s->wd < 0) throw std::runtime_error(errore_sistema("inotify", errno));
            }
            try {
                pid = avvia_processo(c.argomenti);
            } catch (...) {
                if (s->wd >= 0) ::inotify_rm_watch(_n->ino, s->wd);
                throw;
            }
            _n->sessioni[s->id] = s;
        }
        const auto avvio = std::chrono::steady_clock::now();
        std::thread([debole = std::weak_ptr<Nucleo>(_n), s, pid, segue = c.segue_il_processo,
                     avvio] {
            int stato = 0;
            while (::waitpid(pid, &stato, 0) < 0 && errno == EINTR) {
            }
            auto n = debole.lock();
            if (!n || !segue) return;
            if (std::chrono::steady_clock::now() - avvio < USCITA_PRECOCE) {
                std::string sha;
                try {
                    sha = caricamento::_impronta_locale(s->locale);
                } catch (...) {
                }
                std::lock_guard l(n->m);
                // Mai salvato, né adesso né prima: il file l'ha preso un'altra finestra.
                if (sha == s->sha_apertura && s->salvataggi == 0 && !s->in_corso && !s->sporco)
                    return;
            }
            n->termina(s->id);
        }).detach();
        const Valori v{{"percorso", utf8_valido(percorso_remoto)}};
        _n->avvisa(EventoModifica::Tipo::aperto, *s,
                   sola_lettura ? t("{percorso} aperto in sola lettura.", v)
                                : t("{percorso} aperto: ogni salvataggio torna sul server.", v));
        return s->id;
    } catch (...) {
        pulisci();
        throw;
    }
}

void Modifiche::termina(unsigned long id) { _n->termina(id); }

void Modifiche::termina_tutte(std::function<void()> fatto) {
    std::vector<unsigned long> id;
    {
        std::lock_guard l(_n->m);
        _n->finito = true;
        for (const auto& [k, s] : _n->sessioni) id.push_back(k);
        if (fatto && !id.empty()) _n->attese.push_back(fatto);
    }
    for (auto k : id) _n->termina(k);
    std::lock_guard l(_n->m);
    if (_n->sessioni.empty() && !_n->radice.empty()) _n->togli_radice();
    if (fatto && id.empty()) fatto();
}

void Modifiche::risolvi(unsigned long id, SceltaConflitto scelta) {
    std::lock_guard l(_n->m);
    auto it = _n->sessioni.find(id);
    if (it == _n->sessioni.end()) return;
    auto s = it->second;
    s->conflitto = false;
    if (scelta == SceltaConflitto::lascia) {
        if (s->terminando && !s->in_corso) {
            s->in_corso = true;  // la fine aspettava la risposta
            std::thread([n = _n, s] { n->lavora(s); }).detach();
        }
        return;
    }
    s->scelta = scelta;
    _n->avvia_lavoratore(s);
}

std::string Modifiche::differenze(unsigned long id) {
    std::shared_ptr<SessioneModifica> s;
    {
        std::lock_guard l(_n->m);
        auto it = _n->sessioni.find(id);
        if (it == _n->sessioni.end()) throw std::runtime_error(t("modifica già finita"));
        s = it->second;
    }
    const std::string cartella = s->cartella + "-server";
    std::error_code ec;
    fs::remove_all(cartella, ec);
    if (::mkdir(cartella.c_str(), 0700) != 0)
        throw std::runtime_error(errore_sistema(cartella, errno));
    const std::string sul_server = cartella + "/" + s->nome;
    {
        Descrittore f(::open(sul_server.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!f.aperto()) throw std::runtime_error(errore_sistema(sul_server, errno));
    }
    Scaricamento(*_n->tr)._scarica_file(s->remoto, sul_server);
    int tubo[2];
    if (::pipe2(tubo, O_CLOEXEC) != 0) throw std::runtime_error(errore_sistema("pipe", errno));
    Descrittore leggi(tubo[0]), scrivi(tubo[1]);
    const pid_t pid = avvia_processo({"diff", "-u", "--label", t("sul server"), "--label",
                                      t("la tua copia"), sul_server, s->locale},
                                     scrivi.fd());
    scrivi = Descrittore();
    std::string testo;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(leggi.fd(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (testo.size() < DIFFERENZE_MASSIME)
            testo.append(buf, static_cast<size_t>(std::min<ssize_t>(
                                  n, static_cast<ssize_t>(DIFFERENZE_MASSIME - testo.size()))));
    }
    int stato = 0;
    while (::waitpid(pid, &stato, 0) < 0 && errno == EINTR) {
    }
    fs::remove_all(cartella, ec);
    if (testo.size() >= DIFFERENZE_MASSIME) testo += "\n…\n";
    if (testo.empty()) testo = t("Nessuna differenza.");
    return utf8_valido(testo);
}

std::vector<Modifiche::Info> Modifiche::elenco() const {
    std::vector<Info> r;
    std::lock_guard l(_n->m);
    for (const auto& [id, s] : _n->sessioni)
        if (!s->terminando || s->conflitto)
            r.push_back({id, s->remoto, s->locale, s->sola_lettura, s->conflitto, s->in_corso});
    return r;
}

bool Modifiche::caricamenti_in_corso() const {
    std::lock_guard l(_n->m);
    for (const auto& [id, s] : _n->sessioni)
        if (s->in_corso) return true;
    return false;
}

size_t Modifiche::numero() const {
    std::lock_guard l(_n->m);
    return _n->sessioni.size();
}

std::string Modifiche::cartella() const {
    std::lock_guard l(_n->m);
    return _n->radice;
}

}  // namespace ormeggio
