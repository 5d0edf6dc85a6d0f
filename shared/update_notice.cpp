/*
 * Picks the text of a notice by language code from a fixed table built into the program, so no
 * file or resource is read. The lookup walks the table and compares whole codes without regard to
 * case; where nothing matches, the first entry is the answer. A separate check judges only the
 * form of a code, its length and characters, and does not consult the table. A code can therefore
 * pass the check and still get the English text. Nothing here changes shared state, and neither
 * public function depends on the other having run.
 */
#include "shared/update_notice.h"

#include <cwctype>

namespace {

// One row of the table. Both members point to string literals, which live as long as the program,
// so a row owns nothing and needs no cleanup.
struct Notice {
    const wchar_t* language;
    const wchar_t* text;
};

// English first: the fallback.
constexpr Notice kNotices[] = {
    {L"en", L"The Brackmoor update has finished. To open the Brackmoor window again, start Brackmoor from the Start "
            L"menu; Windows will ask for an administrator's password."},
    {L"cs", L"Aktualizace aplikace Brackmoor byla dokončena. Chcete-li znovu otevřít okno aplikace Brackmoor, "
            L"spusťte Brackmoor z nabídky Start; systém Windows si vyžádá heslo správce."},
    {L"de", L"Die Aktualisierung von Brackmoor ist abgeschlossen. Um das Brackmoor-Fenster wieder zu öffnen, starten "
            L"Sie Brackmoor über das Startmenü; Windows fragt dabei nach dem Kennwort eines Administrators."},
    {L"es", L"La actualización de Brackmoor ha finalizado. Para volver a abrir la ventana de Brackmoor, inicie "
            L"Brackmoor desde el menú Inicio; Windows le pedirá la contraseña de un administrador."},
    {L"fr", L"La mise à jour de Brackmoor est terminée. Pour rouvrir la fenêtre de Brackmoor, lancez Brackmoor depuis "
            L"le menu Démarrer ; Windows demandera le mot de passe d'un administrateur."},
    {L"hi", L"Brackmoor का अपडेट पूरा हो गया है। Brackmoor की विंडो फिर से खोलने के लिए Start मेनू से Brackmoor "
            L"शुरू करें; Windows किसी व्यवस्थापक का पासवर्ड माँगेगा।"},
    {L"hu", L"A Brackmoor frissítése befejeződött. A Brackmoor ablakának újbóli megnyitásához indítsa el a Brackmoort "
            L"a Start menüből; a Windows egy rendszergazda jelszavát fogja kérni."},
    {L"id", L"Pembaruan Brackmoor telah selesai. Untuk membuka jendela Brackmoor lagi, jalankan Brackmoor dari menu "
            L"Start; Windows akan meminta kata sandi administrator."},
    {L"it", L"L'aggiornamento di Brackmoor è terminato. Per riaprire la finestra di Brackmoor, avvia Brackmoor dal menu "
            L"Start; Windows chiederà la password di un amministratore."},
    {L"ja", L"Brackmoor の更新が完了しました。Brackmoor のウィンドウをもう一度開くには、スタート メニューから Brackmoor "
            L"を起動してください。Windows が管理者のパスワードを求めます。"},
    {L"ko", L"Brackmoor 업데이트가 완료되었습니다. Brackmoor 창을 다시 열려면 시작 메뉴에서 Brackmoor를 실행하세요. "
            L"Windows에서 관리자 암호를 요청합니다."},
    {L"nl", L"De update van Brackmoor is voltooid. Start Brackmoor via het menu Start om het venster van Brackmoor weer "
            L"te openen; Windows vraagt dan om het wachtwoord van een beheerder."},
    {L"pl", L"Aktualizacja programu Brackmoor została zakończona. Aby ponownie otworzyć okno programu Brackmoor, "
            L"uruchom Brackmoor z menu Start; system Windows poprosi o hasło administratora."},
    {L"pt-BR", L"A atualização do Brackmoor foi concluída. Para abrir a janela do Brackmoor novamente, inicie o "
               L"Brackmoor pelo menu Iniciar; o Windows pedirá a senha de um administrador."},
    {L"ro", L"Actualizarea Brackmoor s-a încheiat. Pentru a redeschide fereastra Brackmoor, porniți Brackmoor din "
            L"meniul Start; Windows va cere parola unui administrator."},
    {L"ru", L"Обновление Brackmoor завершено. Чтобы снова открыть окно Brackmoor, запустите Brackmoor из меню «Пуск»; "
            L"Windows запросит пароль администратора."},
    {L"sk", L"Aktualizácia aplikácie Brackmoor sa skončila. Ak chcete znova otvoriť okno aplikácie Brackmoor, "
            L"spustite Brackmoor z ponuky Štart; systém Windows si vyžiada heslo správcu."},
    {L"tr", L"Brackmoor güncellemesi tamamlandı. Brackmoor penceresini yeniden açmak için Brackmoor'u Başlat "
            L"menüsünden başlatın; Windows bir yöneticinin parolasını soracaktır."},
    {L"uk", L"Оновлення Brackmoor завершено. Щоб знову відкрити вікно Brackmoor, запустіть Brackmoor з меню «Пуск»; "
            L"Windows запитає пароль адміністратора."},
    {L"vi", L"Quá trình cập nhật Brackmoor đã hoàn tất. Để mở lại cửa sổ Brackmoor, hãy khởi động Brackmoor từ menu "
            L"Start; Windows sẽ yêu cầu mật khẩu của quản trị viên."},
    {L"zh-Hans", L"Brackmoor 更新已完成。要重新打开 Brackmoor 窗口，请从“开始”菜单启动 Brackmoor；Windows "
                 L"会要求输入管理员密码。"},
};

// Compares whole codes, not prefixes: "PT-br" equals "pt-BR", but "de-AT" does not equal "de", so
// a regional code without its own row is not matched to its base language.
bool SameCode(const std::wstring& a, const wchar_t* b) {
    size_t i = 0;
    // Stops at the end of the shorter text, so neither side is read past its end.
    for (; i < a.size() && b[i]; ++i)
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) return false;
    // Both texts must have ended together. With "pt" against "pt-BR" the loop stops at i = 2,
    // where b still holds the hyphen, and the result is false.
    return i == a.size() && !b[i];
}

}  // namespace

std::wstring UpdateNoticeText(const std::wstring& language) {
    for (const Notice& n : kNotices)
        if (SameCode(language, n.language)) return n.text;
    // An empty code ends up here too, since no row has an empty code. This relies on the English
    // row staying first.
    return kNotices[0].text;
}

bool PlausibleLanguageCode(const std::wstring& language) {
    // The length is checked first, so the loop below looks at no more than 16 characters.
    if (language.empty() || language.size() > 16) return false;
    // Spelled-out ASCII ranges keep the answer independent of the locale: accented letters fail,
    // and so does the underscore in "pt_BR".
    for (wchar_t c : language)
        if (!((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'-'))
            return false;
    return true;
}
