#pragma once
// Every text the user sees, written readably and stored as code page 866 bytes.

#include <array>
#include <string_view>

#include "files/cp866.h"

namespace texts {

// Main menu rows, each a leading space and the name padded to 23 characters.
inline constexpr Cp866Text menuOpen{" Открыть файл          "};
inline constexpr Cp866Text menuSave{" Сохранить в файл      "};
inline constexpr Cp866Text menuParameters{" Параметры             "};
inline constexpr Cp866Text menuDataMap{" Перестановка данных   "};
inline constexpr Cp866Text menuAddressMap{" Перестановка адресов  "};
inline constexpr Cp866Text menuConvert{" Перекодировка         "};
inline constexpr Cp866Text menuExit{" Выход                 "};

// The main menu frame, columns 26 to 52.
inline constexpr Cp866Text menuTop{"┌─────────────────────────┐"};
inline constexpr Cp866Text menuSide{"│                         │"};
inline constexpr Cp866Text menuBottom{"└─────────────────────────┘"};
inline constexpr Cp866Text menuSeparator{"├─────────────────────────┤"};

// The title in block letters, rows 2 to 6 from column 10 (59 cells at most).
inline constexpr Cp866Text title1{"█████████ █████████ ███       ███   ███  ███████  ████████ "};
inline constexpr Cp866Text title2{"     ███  ███       ███       ███  ███  ███   ███ ███   ███"};
inline constexpr Cp866Text title3{"   ███    ███████   ███       ██████    ███   ███ ████████ "};
inline constexpr Cp866Text title4{" ███      ███       ███       ███  ███  ███   ███ ███  ███ "};
inline constexpr Cp866Text title5{"█████████ █████████ █████████ ███   ███  ███████  ███   ███"};

// Status bar.
inline constexpr Cp866Text sourceLabel{"Исходный файл:"};
inline constexpr Cp866Text targetLabel{"Кодируемый файл:"};
inline constexpr Cp866Text noFile{"нет"};

// File name windows, columns 14 to 67.
inline constexpr Cp866Text openTop{"┌─────────────────── Открыть файл ───────────────────┐"};
inline constexpr Cp866Text saveTop{"┌────────────────── Сохранить файл ──────────────────┐"};
inline constexpr Cp866Text windowBody{"│                                                    │"};
inline constexpr Cp866Text windowBottom{"└────────────────────────────────────────────────────┘"};
// The menu rows that the windows' shadows cross, put back dimmed.
inline constexpr Cp866Text openDimmedMenuRow{"│  Перекодировка          │"};
inline constexpr Cp866Text saveDimmedMenuRow{"├─────────────────────────┤"};

// Parameters dialog, columns 21 to 57; rows from column 23.
inline constexpr Cp866Text parametersTop{"┌───────────────────────────────────┐"};
inline constexpr Cp866Text parametersSide{"│                                   │"};
inline constexpr Cp866Text parametersBottom{"└───────────────────────────────────┘"};
inline constexpr Cp866Text parameterRounding{" Округление 4-бит (X)  6-бит (X) "};
inline constexpr Cp866Text parameterRoundingOn{" Округление           (X) "};
inline constexpr Cp866Text parameterDataPerm{" Перестановка данных  (X) "};
inline constexpr Cp866Text parameterAddressPerm{" Перестановка адресов (X) "};

// Data-line map table, columns 23 to 55, rows 14 to 18.
inline constexpr Cp866Text dataTableTop{"┌───┬───┬───┬───┬───┬───┬───┬───┐"};
inline constexpr Cp866Text dataTableHeadings{"│ D7│ D6│ D5│ D4│ D3│ D2│ D1│ D0│"};
inline constexpr Cp866Text dataTableMiddle{"├───┼───┼───┼───┼───┼───┼───┼───┤"};
inline constexpr Cp866Text dataTableCells{"│   │   │   │   │   │   │   │   │"};
inline constexpr Cp866Text dataTableBottom{"└───┴───┴───┴───┴───┴───┴───┴───┘"};

// Progress window, columns 20 to 58, rows 16 to 20.
inline constexpr Cp866Text progressTop{"┌─────────────────────────────────────┐"};
inline constexpr Cp866Text progressSide{"│                                     │"};
inline constexpr Cp866Text progressBottom{"└─────────────────────────────────────┘"};
inline constexpr Cp866Text progressLine{" Прогресс: 0%     Кол-во Kb: 0     "};

// The message line under the menu: what became of the last conversion.
inline constexpr Cp866Text doneWritten{"Готово: "};
// The noun and the verb agree with the number by its last two digits:
// 1, 21 байт записан; 2-4, 22-24 байта записано; 5-20, 25-30 байт записано.
inline constexpr Cp866Text doneByteOneTo{" байт записан в "};
inline constexpr Cp866Text doneBytesFewTo{" байта записано в "};
inline constexpr Cp866Text doneBytesTo{" байт записано в "};
inline constexpr Cp866Text standardOutput{"стандартный вывод"};
inline constexpr Cp866Text doneNoStage{"Ни один этап не включён: файл результата не изменён"};
inline constexpr Cp866Text noSourceChosen{"Не выбран исходный файл"};
inline constexpr Cp866Text noTargetGiven{"Не задан файл результата"};
inline constexpr Cp866Text noDataMap{"Не введена карта данных"};
inline constexpr Cp866Text noAddressMap{"Не введена карта адресов"};
inline constexpr Cp866Text refusedFourBitWithAddress{"Округление до 4 бит и перестановка адресов вместе невозможны"};
inline constexpr Cp866Text refusedSize{"Для перестановки адресов нужен файл 2, 4, 8, 16, 32 или 64 Кб"};
inline constexpr Cp866Text refusedAddressMap{"Карта адресов не подходит к этому файлу: введите её заново"};
inline constexpr Cp866Text refusedSameFile{"Файл результата совпадает с исходным или промежуточным файлом"};
inline constexpr Cp866Text refusedOddLength{"Округление до 4 бит требует чётного размера файла"};
inline constexpr Cp866Text refusedSettings{"Такие настройки перекодировка не поддерживает"};
inline constexpr Cp866Text refusedSourceChanged{"Размер исходного файла изменился: откройте его заново"};
inline constexpr Cp866Text refusedRoundedFileExists{"Файл vr1 уже есть в текущем каталоге: удалите или переименуйте его"};
// Code page 866 has no dash longer than the hyphen.
inline constexpr Cp866Text refusedTerminalInput{"Стандартный ввод - терминал: нечего читать"};
inline constexpr Cp866Text refusedPermutedFileExists{"Файл vr2 уже есть в текущем каталоге: удалите или переименуйте его"};

// Single characters of frames and shadows.
inline constexpr Cp866Text fullBlock{"█"};
inline constexpr Cp866Text horizontal{"─"};
inline constexpr Cp866Text vertical{"│"};
inline constexpr Cp866Text teeDown{"┬"};
inline constexpr Cp866Text teeUp{"┴"};
inline constexpr Cp866Text cross{"┼"};
inline constexpr Cp866Text teeRight{"├"};
inline constexpr Cp866Text teeLeft{"┤"};
inline constexpr Cp866Text cornerTopLeft{"┌"};
inline constexpr Cp866Text cornerTopRight{"┐"};
inline constexpr Cp866Text cornerBottomLeft{"└"};
inline constexpr Cp866Text cornerBottomRight{"┘"};

// The last words of the program.
inline constexpr std::string_view ctrlBreak = "^C\r\n";

// One byte of a one-character text.
constexpr uint8_t glyph(std::string_view text) { return static_cast<uint8_t>(text[0]); }

static_assert(menuOpen.length() == 23 && menuExit.length() == 23);
static_assert(menuTop.length() == 27 && menuSide.length() == 27 && menuSeparator.length() == 27);
static_assert(title1.length() == 59 && title2.length() == 59 && title3.length() == 59 &&
              title4.length() == 59 && title5.length() == 59);
static_assert(openTop.length() == 54 && saveTop.length() == 54 && windowBody.length() == 54);
static_assert(windowBottom.length() == 54 && openDimmedMenuRow.length() == 27);
static_assert(parametersTop.length() == 37 && parametersSide.length() == 37);
static_assert(parameterRounding.length() == 33 && parameterAddressPerm.length() == 26);
static_assert(dataTableTop.length() == 33 && dataTableHeadings.length() == 33);
static_assert(progressTop.length() == 39 && progressSide.length() == 39);
static_assert(progressLine.length() == 35);
static_assert(refusedRoundedFileExists.length() <= 76 && refusedSameFile.length() <= 76 &&
              refusedSize.length() <= 76 && refusedFourBitWithAddress.length() <= 76 &&
              refusedTerminalInput.length() <= 76);

}  // namespace texts
