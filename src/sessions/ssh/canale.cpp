// Canale exec: un comando, standard input, output ed errori, stato di uscita.
#include <signal.h>

#include "sessions/ssh/motore.h"

namespace ormeggio::ssh {

namespace {

int numero_segnale(const std::string& nome) {
    static const std::pair<const char*, int> segnali[] = {
        {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"ILL", SIGILL},
        {"ABRT", SIGABRT}, {"FPE", SIGFPE},   {"KILL", SIGKILL}, {"SEGV", SIGSEGV},
        {"PIPE", SIGPIPE}, {"ALRM", SIGALRM}, {"TERM", SIGTERM}, {"USR1", SIGUSR1},
        {"USR2", SIGUSR2}, {"BUS", SIGBUS}};
    for (const auto& [n, v] : segnali)
        if (nome == n) return v;
    return 0;
}

std::string secondi(std::chrono::milliseconds ms) {
    return std::to_string((ms.count() + 999) / 1000) + " s";
}

class CanaleExec final : public Canale {
  public:
    CanaleExec(std::shared_ptr<Motore> m, std::shared_ptr<StatoCanale> s)
        : _m(std::move(m)), _s(std::move(s)) {}
    ~CanaleExec() override { chiudi(); }

    void scrivi(std::string_view dati) override {
        _vivo();
        _m->scrivi(*_s, dati);
    }

    void chiudi_scrittura() override {
        _vivo();
        _m->chiudi_scrittura(*_s);
    }

    void leggi_tutto(std::string& uscita, std::string& errori, std::chrono::milliseconds timeout,
                     size_t massimo) override {
        _vivo();
        std::unique_lock b(_m->mutex());
        const size_t prima = uscita.size() + errori.size();
        for (;;) {
            // Il limite si guarda prima di prendere: ciò che si legge non lo supera mai.
            if (uscita.size() + errori.size() - prima + _s->uscita.size() + _s->errori.size() >
                massimo) {
                _prendi(nullptr, nullptr);
                throw Errore("The command's output is larger than " + std::to_string(massimo) +
                             " bytes");
            }
            _prendi(&uscita, &errori, prima + massimo);
            if (_s->fine_dati) return;
            _m->controlla(*_s);
            // Ogni attesa di nuovi dati ha il suo limite, non la lettura intera.
            if (!_s->cambiato.wait_until(b, Orologio::now() + timeout, [&] {
                    return !_s->uscita.empty() || !_s->errori.empty() || _s->fine_dati ||
                           !_s->guasto.empty() || !_m->aperta();
                }))
                throw Errore("No output from the command within " + secondi(timeout));
        }
    }

    bool sbircia(size_t visti, std::string& uscita, std::string& errori,
                 std::chrono::milliseconds timeout) override {
        _vivo();
        std::unique_lock b(_m->mutex());
        _s->cambiato.wait_until(b, Orologio::now() + timeout, [&] {
            return _s->uscita.size() + _s->errori.size() > visti || _s->fine_dati ||
                   !_s->guasto.empty() || !_m->aperta();
        });
        _m->controlla(*_s);
        uscita = _s->uscita;
        errori = _s->errori;
        return _s->fine_dati;
    }

    bool preleva(std::string& uscita, std::string& errori,
                 std::chrono::milliseconds timeout) override {
        _vivo();
        std::unique_lock b(_m->mutex());
        _s->cambiato.wait_until(b, Orologio::now() + timeout, [&] {
            return !_s->uscita.empty() || !_s->errori.empty() || _s->fine_dati ||
                   !_s->guasto.empty() || !_m->aperta();
        });
        _prendi(&uscita, &errori);
        if (_s->fine_dati) return true;
        _m->controlla(*_s);
        return false;
    }

    std::optional<int> attendi_uscita(std::chrono::milliseconds timeout) override {
        _vivo();
        const Scadenza scadenza = Orologio::now() + timeout;
        std::unique_lock b(_m->mutex());
        for (;;) {
            // Ciò che resta da leggere si scarta: chi voleva l'uscita l'ha già letta.
            _prendi(nullptr, nullptr);
            if (!_s->segnale.empty()) return 128 + numero_segnale(_s->segnale);
            if (_s->stato_uscita) return _s->stato_uscita;
            _m->controlla(*_s);
            if (_s->chiuso) throw Errore("The command ended without an exit status");
            if (!_s->cambiato.wait_until(b, scadenza, [&] {
                    return _s->stato_uscita || !_s->segnale.empty() || _s->chiuso ||
                           !_s->uscita.empty() || !_s->errori.empty() || !_s->guasto.empty() ||
                           !_m->aperta();
                }))
                return std::nullopt;
        }
    }

    void chiudi() override {
        if (!_s) return;
        _m->lascia(_s);
        _s.reset();
    }

  private:
    void _vivo() const {
        if (!_s) throw Errore("The channel is closed");
    }

    // Sposta ciò che è arrivato in uscita ed errori (se dati), che non supereranno
    // massimo byte; senza, lo butta.
    void _prendi(std::string* uscita, std::string* errori,
                 size_t massimo = USCITA_MASSIMA_COMANDO) {
        if (uscita)
            travasa_in(*uscita, _s->uscita, massimo);
        else
            svuota(_s->uscita);
        if (errori)
            travasa_in(*errori, _s->errori, massimo);
        else
            svuota(_s->errori);
    }

    std::shared_ptr<Motore> _m;
    std::shared_ptr<StatoCanale> _s;
};

}  // namespace

std::unique_ptr<Canale> crea_canale_exec(std::shared_ptr<Motore> m, const std::string& comando) {
    auto s = m->apri(comando, false);
    return std::make_unique<CanaleExec>(std::move(m), std::move(s));
}

}  // namespace ormeggio::ssh
