#pragma once
// Il pannello di sinistra: una cartella del disco locale, da guardare e da cui
// scegliere. Elenco ed eliminazione sono immediati, sul thread dell'interfaccia.
#include <memory>
#include <optional>
#include <string>

#include "remote/pannello_elenco.h"

namespace ormeggio {

class LocalPane : public PannelloElenco {
  public:
    // Senza cartella iniziale (o con una vuota) si parte dalla casa dell'utente.
    static std::shared_ptr<LocalPane> crea(const std::string& master,
                                           const std::optional<std::string>& percorso_iniziale = {});

    void vai_a(const std::string& percorso) override;
    void aggiorna();
    void elimina_selezione();
    // Una cartella nuova (F7) e una rinomina (F2) nella cartella mostrata; una
    // rinomina non sostituisce mai una voce che c'è. Errore o assente.
    std::optional<std::string> crea_cartella(const std::string& nome);
    std::optional<std::string> rinomina(const std::string& vecchio, const std::string& nuovo);

  private:
    LocalPane() = default;
    void _azione_aggiorna() override { aggiorna(); }
    void _azione_elimina() override { elimina_selezione(); }
    void _azione_nuova_cartella() override;
    void _azione_rinomina() override;
    void _aggiorna(const std::optional<std::string>& messaggio, const std::string& colore);
};

}  // namespace ormeggio
